/*
 * Feeds byte streams to the frame parser and checks which frames come out and how many bytes it
 * drops. The table-driven test splits a stream into chunks, drains the parser after each and,
 * where the case asks for it, reports a quiet line and drains it again. Frames are encoded back to
 * text, so a case compares complete frames and their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "sim/wire.h"

namespace
{

struct ParserCase {
    const char* name;
    std::vector<std::string> chunks; // as the line delivers them
    bool lineIdle;                   // the line falls quiet after the last chunk
    std::vector<std::string> frames; // intact frames found, in order
};

class FrameParserTest : public testing::TestWithParam<ParserCase>
{
};

TEST_P(FrameParserTest, FindsIntactFramesOnly)
{
    sim::FrameParser parser;
    std::vector<std::string> found;
    for (const std::string& chunk : GetParam().chunks) {
        parser.Feed(Hex(chunk));
        // One chunk can complete several frames, so Next is asked until it has none left.
        while (auto frame = parser.Next())
            found.push_back(ToHex(sim::Encode(*frame)));
    }
    // Separate from the chunks because a quiet line lets the parser give up a frame it was still
    // waiting for, which can uncover intact ones behind the false start.
    if (GetParam().lineIdle) {
        parser.LineIdle();
        while (auto frame = parser.Next())
            found.push_back(ToHex(sim::Encode(*frame)));
    }
    EXPECT_EQ(found, GetParam().frames);
}

const char* const kMeasure = "68 04 04 68 05 00 6C 03 74 16";
const char* const kStatus = "10 05 00 69 6E 16";

// In GarbageBefore each stray 10 could start a six-byte short frame. Dropping all six at the first
// would swallow the start of the real request, so the search has to resume at the next byte. In
// TruncatedThenFresh the status request arrives while the length 10, sixteen bytes, is still
// unfilled, and only the quiet line frees it.
INSTANTIATE_TEST_SUITE_P(
    Stream, FrameParserTest,
    testing::Values(
        ParserCase{"DataFrame", {kMeasure}, false, {kMeasure}},
        ParserCase{"ShortFrame", {kStatus}, false, {kStatus}},
        ParserCase{"BackToBack", {std::string(kStatus) + kMeasure}, false, {kStatus, kMeasure}},
        ParserCase{"OneByteAtATime",
                   {"68", "04", "04", "68", "05", "00", "6C", "03", "74", "16"},
                   false,
                   {kMeasure}},
        ParserCase{"GarbageBefore", {std::string("FF 00 16 E5 10 10 ") + kMeasure}, false, {kMeasure}},
        ParserCase{"BadChecksumDropped", {"68 04 04 68 05 00 6C 03 75 16", kStatus}, false, {kStatus}},
        ParserCase{"BadEndDropped", {"10 05 00 69 6E 17", kMeasure}, false, {kMeasure}},
        ParserCase{
            "LengthBytesDiffer", {std::string("68 04 05 68 05 00 6C 03 74 16 ") + kStatus}, false, {kStatus}},
        ParserCase{"LengthBelowThree", {std::string("68 02 02 68 05 00 16 ") + kStatus}, false, {kStatus}},
        ParserCase{
            "SecondStartWrong", {std::string("68 04 04 10 05 00 6C 03 74 16 ") + kStatus}, false, {kStatus}},
        ParserCase{"IncompleteWaits", {"68 04 04 68 05 00 6C 03"}, false, {}},
        // A stray 68 F0 F0 68 asks for 246 more bytes; once the line is quiet the request behind
        // it is found.
        ParserCase{"FalseStartHeldWhileTalking", {std::string("68 F0 F0 68 ") + kMeasure}, false, {}},
        ParserCase{"FalseStartGivenUpWhenQuiet", {std::string("68 F0 F0 68 ") + kMeasure}, true, {kMeasure}},
        ParserCase{"TruncatedThenFresh", {"68 10 10 68 05 00", kStatus}, true, {kStatus}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameParser, CountsWhatItDiscards)
{
    sim::FrameParser parser;
    parser.Feed(Hex(std::string("FF FE 68 04 04 68 05 00 6C 03 75 16 ") + kStatus));
    ASSERT_TRUE(parser.Next().has_value());
    // FF FE are two bytes and the frame with checksum 75 instead of 74 is ten, which makes 12. The
    // intact frame behind them does not count.
    EXPECT_EQ(parser.Discarded(), 12u);
    EXPECT_EQ(parser.Pending(), 0u);
}

} // namespace
