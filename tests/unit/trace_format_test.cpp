// The trace file: every record kind survives a write and a read, and a damaged or foreign file
// is refused with the records before the damage kept.
#include <gtest/gtest.h>

#include <cstdio>

#include "host_root.h"
#include "trace.h"

namespace {

using namespace zorvtest;

std::vector<TraceRecord> sampleSession() {
    TraceRecord open{TraceRecord::Open, 0, 0xC0000000u, 1, {}, 0, {}};
    TraceRecord read{TraceRecord::Batch, 0, 163840, 20, zorvtest::batch({tcpReceive(7, "hi"), tcpCanSend(7)}), 0, {}};
    TraceRecord write{TraceRecord::Write, 0, 18, 30, tcpReceive(7, "hi"), 0, {}};
    TraceRecord refused{TraceRecord::Write, 1168, 0, 31, tcpSend(9, "x"), 0, {}};
    Bytes query(44, 0);
    putU32(query.data() + 12, 28);
    Bytes answer(44, 0xAB);
    TraceRecord control{TraceRecord::Control, 0, QUERY_TCP_ADDRESS, 40, query, 44, answer};
    TraceRecord closed{TraceRecord::Close, 0, 0, 0x123456789ULL, {}, 0, {}};
    return {open, read, write, refused, control, closed};
}

void expectSame(const std::vector<TraceRecord>& got, const std::vector<TraceRecord>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].detail, want[i].detail);
        EXPECT_EQ(got[i].micros, want[i].micros);
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].outputSize, want[i].outputSize);
        EXPECT_EQ(got[i].output, want[i].output);
    }
}

TEST(TraceFormat, EveryRecordKindSurvivesTheFileAndTheLayoutIsTheDocumentedOne) {
    TempHostRoot folder;
    const std::string path = folder.path() + "/session.trace";
    const std::vector<TraceRecord> session = sampleSession();
    TraceWriter writer;
    ASSERT_TRUE(writer.open(path));
    for (const TraceRecord& record : session) ASSERT_TRUE(writer.append(record));
    ASSERT_TRUE(writer.close());

    std::vector<TraceRecord> read;
    std::string error;
    ASSERT_TRUE(readTrace(path, read, &error)) << error;
    expectSame(read, session);

    // The file is exactly what encodeTrace makes: header, then 24-byte record headers.
    Bytes file = encodeTrace(session);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes onDisk(file.size() + 1);
    onDisk.resize(std::fread(onDisk.data(), 1, onDisk.size(), f));
    std::fclose(f);
    EXPECT_EQ(onDisk, file);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZORVTRC\n");
    EXPECT_EQ(getU16(file.data() + 8), 1u);
    EXPECT_EQ(getU32(file.data() + 12), 16u);
    EXPECT_EQ(getU32(file.data() + 16), uint32_t{TraceRecord::Open});
    const unsigned char* control = file.data() + 16 + 24 + (24 + session[1].data.size()) + (24 + 18) + (24 + 17);
    EXPECT_EQ(getU32(control), uint32_t{TraceRecord::Control});
    EXPECT_EQ(getU32(control + 12), 8u + 44u + 44u);  // output size, input length, input, output
    EXPECT_EQ(getU32(control + 24), 44u);
    EXPECT_EQ(getU32(control + 28), 44u);
}

TEST(TraceFormat, DamagedOrForeignFilesAreRefusedKeepingWhatCameBefore) {
    const Bytes good = encodeTrace(sampleSession());
    const size_t firstRecordEnd = 16 + 24;  // the Open record has no body
    struct Case {
        const char* what;
        Bytes file;
        size_t recordsKept;
    };
    Bytes badMagic = good;
    badMagic[0] = 'X';
    Bytes laterVersion = good;
    putU16(laterVersion.data() + 8, 2);
    Bytes cutHeader(good.begin(), good.begin() + firstRecordEnd + 10);
    Bytes cutBody(good.begin(), good.begin() + firstRecordEnd + 24 + 3);
    Bytes hugeLength = good;
    putU32(hugeLength.data() + firstRecordEnd + 12, 0xFFFFFFF0u);
    Bytes badControl = encodeTrace({sampleSession()[0], sampleSession()[4]});
    putU32(badControl.data() + firstRecordEnd + 24 + 4, 1000);  // input longer than the record
    Bytes headerTooLarge = good;
    putU32(headerTooLarge.data() + 12, 1u << 30);
    const Case cases[] = {
        {"empty", {}, 0},
        {"not a trace", badMagic, 0},
        {"a later major version", laterVersion, 0},
        {"a file header larger than the file", headerTooLarge, 0},
        {"a cut-off record header", cutHeader, 1},
        {"a cut-off record body", cutBody, 1},
        {"a length past the end", hugeLength, 1},
        {"a control record whose input overruns it", badControl, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TraceRecord> records;
        std::string error;
        EXPECT_FALSE(decodeTrace(c.file, records, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(records.size(), c.recordsKept);
    }
}

TEST(TraceFormat, UnknownKindsAndALargerFileHeaderAreSkipped) {
    std::vector<TraceRecord> session = sampleSession();
    std::vector<TraceRecord> withUnknown = session;
    withUnknown.insert(withUnknown.begin() + 2, TraceRecord{99, 0, 0, 0, Bytes{1, 2, 3}, 0, {}});
    Bytes file = encodeTrace(withUnknown);
    // A minor revision with four more header bytes.
    file.insert(file.begin() + 16, {0, 0, 0, 0});
    putU16(file.data() + 10, 1);
    putU32(file.data() + 12, 20);
    std::vector<TraceRecord> records;
    std::string error;
    ASSERT_TRUE(decodeTrace(file, records, &error)) << error;
    expectSame(records, session);
}

}  // namespace
