#include <util/files/readall.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

//! A temporary file holding `size` patterned bytes, positioned at its start.
File StreamOf(size_t size, std::string& content)
{
    content.resize(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    File f{std::tmpfile()};
    if (!f) return f;
    if (std::fwrite(content.data(), 1, size, f.get()) != size) return nullptr;
    std::rewind(f.get());
    return f;
}

struct ReadCase {
    size_t stream_size;
    size_t buffer_size;
    size_t min_capacity; // what the doubling must have reached
};

class ReadAllTest : public testing::TestWithParam<ReadCase>
{
};

TEST_P(ReadAllTest, ReadsEverythingAndCutsTheBuffer)
{
    const ReadCase& c = GetParam();
    std::string content;
    File f = StreamOf(c.stream_size, content);
    ASSERT_TRUE(f);
    std::vector<char> buf(c.buffer_size, 'z');
    EXPECT_EQ(ReadAllFromStream(f.get(), buf), static_cast<int>(c.stream_size));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), content);
    EXPECT_GE(buf.capacity(), c.min_capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadAllTest,
    testing::Values(ReadCase{0, 16, 16}, ReadCase{5, 16, 16},
                    // exactly N: one full read, a doubling, a read of 0 bytes
                    ReadCase{16, 16, 32},
                    // 3N: grows to 2N, then 4N
                    ReadCase{48, 16, 64}, ReadCase{100000, 1, 131072}, ReadCase{17, 16, 32},
                    // an empty buffer still makes progress
                    ReadCase{0, 0, 0}, ReadCase{10, 0, READALL_INITIAL_BUFFER_SIZE},
                    ReadCase{3 * READALL_INITIAL_BUFFER_SIZE, 0, 4 * READALL_INITIAL_BUFFER_SIZE}));

TEST(ReadAllFromStream, ErrorBeforeAnyByteGivesMinusOne)
{
    // Reading a stream opened for writing only fails at once.
    File f{std::fopen("/dev/null", "w")};
    ASSERT_TRUE(f);
    std::vector<char> buf(8);
    EXPECT_EQ(ReadAllFromStream(f.get(), buf), -1);
    EXPECT_TRUE(buf.empty());
}

TEST(ReadAllFromStream, ReadsAPipeToItsEnd)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    File reader{::fdopen(fds[0], "r")};
    File writer{::fdopen(fds[1], "w")};
    ASSERT_TRUE(reader && writer);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        const std::string piece(100 + i, static_cast<char>('a' + i % 26));
        expected += piece;
    }
    ASSERT_LT(expected.size(), size_t{60000}); // fits the pipe, no writer thread needed
    ASSERT_EQ(std::fwrite(expected.data(), 1, expected.size(), writer.get()), expected.size());
    writer.reset();
    std::vector<char> buf(64);
    EXPECT_EQ(ReadAllFromStream(reader.get(), buf), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), expected);
}

} // namespace
