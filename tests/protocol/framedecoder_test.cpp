// The monitor's reading of telegrams: the requests and replies of the exchange tests, each told in
// words, and every damaged reply marked with what is wrong with it.

#include <gtest/gtest.h>

#include "fakeline.h"
#include "framedecoder.h"

namespace
{

using FrameDecoder::Mark;

// One exchange and its expected telling. The hex strings need two digits per byte and exactly one
// character between bytes, because Hex steps three characters at a time; a second space would
// shift every byte after it.
struct Told {
    const char* name;
    const char* request; // hex; sent before the reply
    // An empty string differs from nullptr: it decodes as a reply of zero bytes and must give
    // Mark::TimeOut, while nullptr skips the reply step.
    const char* reply;   // hex, what the read brought; nullptr for a request alone
    // Compared with the reply's mark only; a request's mark is checked against Mark::None whatever
    // stands here.
    Mark mark;
    const char* line; // of the reply, or of the request when there is none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Told.
// Without it a failing case would print the row as raw bytes.
void PrintTo(const Told& row, std::ostream* os)
{
    *os << row.name;
}

class FrameDecoderTest : public testing::TestWithParam<Told>
{
};

// The request is decoded first in each case, since a reply doesn't say what was asked: a value, a
// text and a table all come back with function code 08, and only the remembered request tells them
// apart.
TEST_P(FrameDecoderTest, TellsAndMarks)
{
    const Told& row = GetParam();
    // The comma is the decimal separator expected in the told values: C3 88 A0 00 is the
    // big-endian float -273.25 and must read "-273,25".
    FrameDecoder::Decoder decoder(',');
    const Bytes request = Hex(row.request);
    const FrameDecoder::Decoded sent = decoder.Decode(true, request);
    EXPECT_EQ(sent.mark, Mark::None);
    if (row.reply == nullptr) {
        EXPECT_EQ(sent.line, row.line);
        return;
    }
    const Bytes reply = Hex(row.reply);
    const FrameDecoder::Decoded got = decoder.Decode(false, reply);
    EXPECT_EQ(got.mark, row.mark);
    EXPECT_EQ(got.line, row.line);
}

// Both length bytes count the bytes from DA up to the checksum, here 05 00 6C 03, so 4. The
// checksum is their sum modulo 256: 05 + 00 + 6C + 03 = 74. A value reply has LE 8 and so 8 + 6 =
// 14 bytes, the total named in ValueShort.
const char* const kMeasure = "68 04 04 68 05 00 6C 03 74 16";
// The text reply has no fixed length; its own LE gives it. TextShort has LE 07 and expects 7 + 6 =
// 13 bytes, while TextOneByte ends before LE and is told without a total.
const char* const kVersion = "68 04 04 68 05 00 6C 04 75 16";
const char* const kLink = "10 05 00 69 6E 16";
// Asks for 0C = 12 bytes, so the full reply has LE 0F (12 + 3) and 21 bytes in all.
const char* const kReadTable2 = "68 07 07 68 05 00 6C 01 02 0C 00 80 16";
const char* const kWriteTable4 = "68 08 08 68 05 00 63 02 04 01 00 07 76 16";

// A row for a new fault should keep the rest of the frame sound, or another check may speak first.
// FunctionCode, for instance, raises 08 to 09 and its checksum from 6F to 70 with it. The row
// names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Telegrams, FrameDecoderTest,
    testing::Values(
        // Requests.
        Told{"Measure", kMeasure, nullptr, Mark::None, "SD2 DA 5 SA 0 FC 6C: měřená hodnota"},
        Told{"Type", "68 04 04 68 05 00 6C 00 71 16", nullptr, Mark::None,
             "SD2 DA 5 SA 0 FC 6C: typ přístroje"},
        Told{"Version", kVersion, nullptr, Mark::None, "SD2 DA 5 SA 0 FC 6C: verze přístroje"},
        Told{"Link", kLink, nullptr, Mark::None, "SD1 DA 5 SA 0 FC 69: stav stanice"},
        Told{"ReadTable2", kReadTable2, nullptr, Mark::None, "SD2 DA 5 SA 0 FC 6C: čtení tabulky 2, 12 B"},
        Told{"ReadTable7", "68 07 07 68 05 00 6C 01 06 0A 00 82 16", nullptr, Mark::None,
             "SD2 DA 5 SA 0 FC 6C: čtení tabulky 6, 10 B"},
        Told{"WriteTable4", kWriteTable4, nullptr, Mark::None, "SD2 DA 5 SA 0 FC 63: zápis tabulky 4, 1 B"},
        Told{"Noise", "00 FF", nullptr, Mark::None, "neznámý rámec"},
        // Good replies.
        Told{"Value10", kMeasure, "68 08 08 68 00 05 08 41 20 00 00 01 6F 16", Mark::None,
             "SD2 DA 0 SA 5 FC 08: hodnota 10, relé 1 zap, relé 2 vyp"},
        Told{"ValueNegative", kMeasure, "68 08 08 68 00 05 08 C3 88 A0 00 02 FA 16", Mark::None,
             "SD2 DA 0 SA 5 FC 08: hodnota -273,25, relé 1 vyp, relé 2 zap"},
        Told{"Version107", kVersion, "68 07 07 68 00 05 08 31 2E 30 37 D3 16", Mark::None,
             "SD2 DA 0 SA 5 FC 08: text \"1.07\""},
        Told{"Table2", kReadTable2, "68 0F 0F 68 00 05 08 00 00 00 00 42 C8 00 00 BF C0 00 00 96 16",
             Mark::None, "SD2 DA 0 SA 5 FC 08: tabulka 2: 00 00 00 00 42 C8 00 00 BF C0 00 00"},
        Told{"LinkAck", kLink, "10 00 05 00 05 16", Mark::None, "SD1 DA 0 SA 5 FC 00: potvrzení"},
        Told{"WriteAck", kWriteTable4, "10 00 05 00 05 16", Mark::None, "SD1 DA 0 SA 5 FC 00: potvrzení"},
        // Nothing, too little.
        Told{"Silent", kMeasure, "", Mark::TimeOut, "!! bez odpovědi"},
        Told{"ValueShort", kMeasure, "68 08 08 68 00 05 08 41 20 00 00 01", Mark::Short,
             "!! krátká odpověď, 12 z 14 B | SD2 DA 0 SA 5 FC 08"},
        Told{"AckShort", kLink, "10 00 05 00", Mark::Short,
             "!! krátká odpověď, 4 z 6 B | SD1 DA 0 SA 5 FC 00"},
        Told{"TextShort", kVersion, "68 07 07 68 00", Mark::Short, "!! krátká odpověď, 5 z 13 B"},
        Told{"TextOneByte", kVersion, "68", Mark::Short, "!! krátká odpověď, 1 B"},
        // All bytes there, a check fails.
        Told{"ChecksumOneHigh", kMeasure, "68 08 08 68 00 05 08 41 20 00 00 01 70 16", Mark::FailedCheck,
             "!! chybný kontrolní součet | SD2 DA 0 SA 5 FC 08"},
        Told{"EndByte", kMeasure, "68 08 08 68 00 05 08 41 20 00 00 01 6F 17", Mark::FailedCheck,
             "!! chybný koncový znak | SD2 DA 0 SA 5 FC 08"},
        Told{"LengthBytesDiffer", kMeasure, "68 08 09 68 00 05 08 41 20 00 00 01 6F 16", Mark::FailedCheck,
             "!! délky LE nesouhlasí | SD2 DA 0 SA 5 FC 08"},
        Told{"FunctionCode", kMeasure, "68 08 08 68 00 05 09 41 20 00 00 01 70 16", Mark::FailedCheck,
             "!! neočekávaný kód funkce | SD2 DA 0 SA 5 FC 09"},
        Told{"StrayBytesFirst", kMeasure, "00 FF 68 08 08 68 00 05 08 41 20 00 00 01", Mark::FailedCheck,
             "!! chybný počáteční znak"},
        Told{"LengthTooSmall", kMeasure, "68 02 02 68 00 08 08 16 00 00 00 00 00 00", Mark::FailedCheck,
             "!! LE menší než 3 | SD2 DA 0 SA 8 FC 08"},
        Told{"LinkRefused", kLink, "10 00 05 01 06 16", Mark::FailedCheck,
             "!! přístroj odmítl | SD1 DA 0 SA 5 FC 01"},
        Told{"AckChecksum", kWriteTable4, "10 00 05 00 06 16", Mark::FailedCheck,
             "!! chybný kontrolní součet | SD1 DA 0 SA 5 FC 00"},
        Told{"ValueByteBehindEnd", kMeasure, "68 07 07 68 00 05 08 41 20 00 00 6E 16 00", Mark::FailedCheck,
             "!! délky LE nesouhlasí | SD2 DA 0 SA 5 FC 08"},
        Told{"ValueLongerThanAsked", kMeasure, "68 09 09 68 00 05 08 41 20 00 00 01 00 6F 16",
             Mark::FailedCheck, "!! délka nesouhlasí s LE | SD2 DA 0 SA 5 FC 08"},
        Told{"TextLongerThanLe", kVersion, "68 07 07 68 00 05 08 31 2E 30 37 D3 16 00", Mark::FailedCheck,
             "!! délka nesouhlasí s LE | SD2 DA 0 SA 5 FC 08"},
        Told{"TextChecksum", kVersion, "68 07 07 68 00 05 08 31 2E 30 37 D4 16", Mark::FailedCheck,
             "!! chybný kontrolní součet | SD2 DA 0 SA 5 FC 08"},
        // Sound frames from another station than the one asked: late replies, no answers.
        Told{"ValueFromOtherStation", kMeasure, "68 08 08 68 33 44 08 C3 88 A0 00 02 6C 16",
             Mark::FailedCheck, "!! odpověď jiné stanice | SD2 DA 51 SA 68 FC 08"},
        Told{"AckFromOtherStation", kLink, "10 00 06 00 06 16", Mark::FailedCheck,
             "!! odpověď jiné stanice | SD1 DA 0 SA 6 FC 00"}),
    [](const testing::TestParamInfo<Told>& info) { return std::string(info.param.name); });

// A reply is told against the request that came last, not against an older one.
TEST(FrameDecoder, ReplyFollowsTheLastRequest)
{
    FrameDecoder::Decoder decoder;
    decoder.Decode(true, Hex(kMeasure));
    // No reply comes between the two requests, so this one must replace the measurement; otherwise
    // the six-byte acknowledgement would be held against a 14-byte value reply.
    decoder.Decode(true, Hex(kLink));
    const FrameDecoder::Decoded got = decoder.Decode(false, Hex("10 00 05 00 05 16"));
    EXPECT_EQ(got.mark, Mark::None);
    EXPECT_EQ(got.line, "SD1 DA 0 SA 5 FC 00: potvrzení");
}

} // namespace
