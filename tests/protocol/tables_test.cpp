// The table catalogue as a whole, bad table numbers, the frame trace and a missing line.

#include <limits>

#include "protocoltest.h"

namespace
{

// Short acknowledgement from station 5 to station 0; its checksum is 00 + 05 + 00 = 05.
const char* const kAck = "10 00 05 00 05 16";

class TableRoundTrip : public ProtocolTest, public testing::WithParamInterface<int>
{
};

// What a table write packs, a read of the same bytes stores back: the second write sends the first
// write's frame again although the cache was cleared in between.
TEST_P(TableRoundTrip, ReadStoresWhatWritePacks)
{
    // The first write packs the markers from FillOldCache, so a word stored in the wrong place
    // changes the second frame.
    const int table = GetParam();
    line.replies.push_back(Hex(kAck));
    ASSERT_TRUE(WriteTable(table));
    const Bytes written = line.writes.at(0);
    // Eleven bytes stand before the table data in a write frame, and the checksum and end byte
    // follow it.
    Bytes data(written.begin() + 11, written.end() - 2);
    if (table == 8)
        data.insert(data.end(), {0x8A, 0x8B, 0x8C, 0x8D}); // read brings two words more than written
    ASSERT_EQ(data.size(), TableLengths[table]);

    ResetState();
    // The address is part of the frames compared below, so it is set again after the reset.
    SetDeviceAddress(5);
    line.replies.push_back(Hex(DataReply(data)));
    ASSERT_TRUE(ReadTable(table));
    line.replies.push_back(Hex(kAck));
    ASSERT_TRUE(WriteTable(table));

    // Write 1 is the read request, so the second table write is number 2. For table 8 the four
    // added bytes must not appear in it.
    EXPECT_EQ(ToHex(line.writes.at(2)), ToHex(written));
    EXPECT_EQ(line.log, "W R6 W R" + std::to_string(TableLengths[table] + 9) + " W R6");
}

// The upper bound is excluded: tables 1 to 10 run.
INSTANTIATE_TEST_SUITE_P(AllTables, TableRoundTrip, testing::Range(1, 11));

TEST_F(ProtocolTest, TableNumberOutOfRangeSendsNothingAndStoresNothing)
{
    const Snapshot before = Snapshot::Capture(*this);
    for (int table : {-1, 0, 11, 255}) {
        SCOPED_TRACE(table);
        // With an acknowledgement waiting, a write that did go out could succeed, so false here
        // does not merely mean silence.
        line.replies.push_back(Hex(kAck));
        EXPECT_FALSE(ReadTable(table));
        EXPECT_FALSE(WriteTable(table));
        EXPECT_TRUE(line.writes.empty());

        // Cleared before each step, so that the comparison sees the messages of that step alone.
        messages.clear();
        StoreTable(table);
        EXPECT_EQ(messages, std::vector<std::string>{"Sériový Port: Chyba, číslo tabulky mimo rozsah."});
        messages.clear();
        EXPECT_EQ(PackTable(table), 0);
        EXPECT_EQ(messages, std::vector<std::string>{"DATA: Nepředvídaná chyba, špatně zadaná tabulka"});
    }
    EXPECT_EQ(Snapshot::Capture(*this), before);
}

// A reply of n data bytes is n + 9 bytes long; one that cannot fit the receive frame is never read.
TEST_F(ProtocolTest, DataReplyThatCannotFitTheFrameIsNotRead)
{
    // 248 is the first size too long, as 248 + 9 = 257 exceeds the 256 bytes that still pass
    // below. The largest int catches a check that would overflow by adding 9 first.
    for (int dataBytes : {-1, 248, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(dataBytes);
        EXPECT_FALSE(ReceiveDataReply(dataBytes));
    }
    EXPECT_EQ(line.log, "");
    // The largest size that fits is read. Nothing answers, so the log shows one more write and a
    // second read before it fails.
    EXPECT_FALSE(ReceiveDataReply(247));
    EXPECT_EQ(line.log, "R256 W R256");
}

TEST_F(ProtocolTest, PackTableCountsTheBytesWritten)
{
    // Table 8 packs 12 bytes, four fewer than the length listed for reading it.
    for (int table = 1; table <= 10; ++table)
        EXPECT_EQ(PackTable(table), table == 8 ? 12 : TableLengths[table]) << "table " << table;
}

TEST_F(ProtocolTest, TraceSeesEveryFrameSentAndEveryRead)
{
    std::vector<std::string> seen;
    SetFrameTrace([&seen](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
        seen.push_back((transmitted ? "tx " : "rx ") + ToHex(bytes, count));
    });
    // The first reply breaks off after 6 of 14 bytes, which makes the layer send the same request
    // again; the second is complete.
    line.replies = {Hex("68 08 08 68 00 05"), Hex("68 08 08 68 00 05 08 41 20 00 00 01 6F 16")};
    ASSERT_TRUE(ReadMeasurement());
    line.replies.clear();
    EXPECT_FALSE(CheckLink());

    // A read that brings nothing is traced too, as "rx " with no bytes. The silent link check is
    // sent only once, unlike the measurement request.
    EXPECT_EQ(seen, (std::vector<std::string>{"tx 68 04 04 68 05 00 6C 03 74 16", "rx 68 08 08 68 00 05",
                                              "tx 68 04 04 68 05 00 6C 03 74 16",
                                              "rx 68 08 08 68 00 05 08 41 20 00 00 01 6F 16",
                                              "tx 10 05 00 69 6E 16", "rx "}));
}

TEST_F(ProtocolTest, WithoutALineEveryExchangeFails)
{
    InstallLine(nullptr);
    const Snapshot before = Snapshot::Capture(*this);
    EXPECT_FALSE(CheckLink());
    EXPECT_FALSE(ReadMeasurement());
    EXPECT_FALSE(ReadTable(1));
    EXPECT_FALSE(WriteTable(1));
    EXPECT_FALSE(ReadDeviceType());
    // The broadcast address must not turn a missing line into a success either.
    SetDeviceAddress(kBroadcastAddress);
    EXPECT_FALSE(ReadMeasurement());
    EXPECT_EQ(Snapshot::Capture(*this), before);
}

TEST_F(ProtocolTest, AddressesGoIntoEveryRequest)
{
    SetDeviceAddress(126);
    SetStationAddress(3);
    EXPECT_EQ(GetDeviceAddress(), 126);
    line.replies = {Hex("10 03 7E 00 81 16")}; // acknowledged by station 126
    ASSERT_TRUE(CheckLink());
    // The result does not matter, only the frames: without a usable reply the request goes out
    // twice, hence the repeated line below.
    ReadDeviceType();
    EXPECT_EQ(Sent(), (std::vector<std::string>{"10 7E 03 69 EA 16", "68 04 04 68 7E 03 6C 00 ED 16",
                                                "68 04 04 68 7E 03 6C 00 ED 16"}));
}

} // namespace
