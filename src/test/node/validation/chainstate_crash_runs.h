// The parent's side of the chainstate crash tests: starting the child
// program (optionally under the io fault library), following its log,
// checking what a data directory holds, and the crash-free reference runs.
#ifndef ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_RUNS_H
#define ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_RUNS_H

#include <common/chainparams/chainparams.h>
#include <compat/spawn.h>
#include <node/validation/validation_lock.h>
#include <test/fixtures/chainstate_node.h>
#include <test/fixtures/framed_blocks.h>
#include <test/fixtures/log_capture.h>
#include <test/node/validation/chainstate_crash_harness.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef CHAINSTATE_CRASH_CHILD
#error "the build names the chainstate crash child program"
#endif
#ifndef IO_FAULT_SHIM
#error "the build names the io fault library"
#endif

namespace crash_runs {

/** How a child is started. */
struct ChildIo
{
    //! Where its standard output (its log) goes; empty: appended to
    //! "<datadir>.log" beside the data directory (the second argument).
    fs::path log{};
    //! Where its standard error goes; empty: the test's own.
    fs::path err{};
    //! A ZARNOCK_IO_FAULT setting; empty: no fault library.
    std::string fault{};
    //! Instead of a file, the write end of a pipe for its standard output.
    int out_fd{-1};
};

inline int OpenForChild(const fs::path& path, bool append)
{
    const int fd{::open(fs::PathToUtf8(path).c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644)};
    EXPECT_GE(fd, 0) << fs::PathToUtf8(path);
    return fd;
}

/** Starts the child with `args` (mode first); its process id. */
inline int Spawn(const std::vector<std::string>& args, const ChildIo& io = {})
{
    std::vector<std::string> argv;
    if (!io.fault.empty()) {
        const char* asan{std::getenv("ASAN_OPTIONS")};
        argv = {"env", std::string{"LD_PRELOAD="} + IO_FAULT_SHIM,
                // The library comes ahead of the sanitizer runtime.
                std::string{"ASAN_OPTIONS="} + (asan ? std::string{asan} + ":" : "") + "verify_asan_link_order=0",
                "ZARNOCK_IO_FAULT=" + io.fault};
    }
    argv.emplace_back(CHAINSTATE_CRASH_CHILD);
    argv.insert(argv.end(), args.begin(), args.end());
    int out{io.out_fd};
    if (out < 0) out = OpenForChild(io.log.empty() ? fs::path{args.at(1) + ".log"} : io.log, io.log.empty());
    const int err{io.err.empty() ? 2 : OpenForChild(io.err, /*append=*/false)};
    int pid{-1};
    EXPECT_EQ(compat::SpawnProcess(argv, 0, out, err, pid), 0);
    if (io.out_fd < 0) ::close(out);
    if (err != 2) ::close(err);
    return pid;
}

/** Runs the child to its end; its exit status. */
inline int RunChild(const std::vector<std::string>& args, const ChildIo& io = {})
{
    return compat::WaitForProcess(Spawn(args, io)).exit_code;
}

/** A child whose log the parent reads line by line. */
class FollowedChild
{
public:
    FollowedChild(const std::vector<std::string>& args, ChildIo io = {})
    {
        int fds[2];
        EXPECT_TRUE(compat::CreatePipe(fds));
        io.out_fd = fds[1];
        m_pid = Spawn(args, io);
        ::close(fds[1]);
        m_fd = fds[0];
    }
    ~FollowedChild()
    {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) {
            compat::KillProcess(m_pid);
            compat::WaitForProcess(m_pid);
        }
    }
    FollowedChild(const FollowedChild&) = delete;
    FollowedChild& operator=(const FollowedChild&) = delete;

    /** Reads until the `nth` (from 1) line containing `text`; false when
     *  the log ends first. */
    bool WaitForLine(const std::string& text, int nth = 1)
    {
        int seen{0};
        for (const std::string& line : m_lines)
            seen += line.find(text) != std::string::npos;
        while (seen < nth) {
            std::string line;
            if (!ReadLine(line)) return false;
            seen += line.find(text) != std::string::npos;
            m_lines.push_back(std::move(line));
        }
        return true;
    }
    /** Kills the child now; its exit status. */
    int Kill()
    {
        EXPECT_TRUE(compat::KillProcess(m_pid));
        return Wait();
    }
    /** Waits for the child's end (reading the rest of its log); its exit
     *  status. */
    int Wait()
    {
        std::string line;
        while (ReadLine(line))
            m_lines.push_back(std::move(line));
        const int status{compat::WaitForProcess(m_pid).exit_code};
        m_pid = -1;
        return status;
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    bool ReadLine(std::string& line)
    {
        line.clear();
        while (true) {
            if (m_pos < m_buffer.size()) {
                const size_t end{m_buffer.find('\n', m_pos)};
                if (end != std::string::npos) {
                    line = m_buffer.substr(m_pos, end - m_pos);
                    m_pos = end + 1;
                    return true;
                }
            }
            char chunk[4096];
            const ssize_t n{::read(m_fd, chunk, sizeof(chunk))};
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (m_pos < m_buffer.size()) {
                    line = m_buffer.substr(m_pos);
                    m_pos = m_buffer.size();
                    return true;
                }
                return false;
            }
            m_buffer.erase(0, m_pos);
            m_pos = 0;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    int m_pid{-1};
    int m_fd{-1};
    std::string m_buffer;
    size_t m_pos{0};
    std::vector<std::string> m_lines;
};

struct Checked
{
    int height{-1};
    std::string hash;
    //! "clean", "unclean" or "none".
    std::string recycle_index;
};

/** Runs the check mode: loads and verifies every block at level 4. With
 *  `log`, its log goes there instead of beside the data directory. */
inline Checked Check(const fs::path& datadir, int kind, const fs::path& log = {})
{
    EXPECT_EQ(RunChild({"check", fs::PathToUtf8(datadir), std::to_string(kind)}, ChildIo{.log = log}), 0)
        << fs::PathToUtf8(datadir);
    std::ifstream in{datadir / "check.txt"};
    Checked checked;
    in >> checked.height >> checked.hash >> checked.recycle_index;
    fs::remove(datadir / "check.txt");
    return checked;
}

/** The UTXO hash after each height of a crash-free run. With a seed
 *  directory, a copy of the run's data directory at `seed_height` is left
 *  there for the children to start from; with an import file, the run's
 *  blocks are written there as an external block file. */
inline std::map<int, std::string> Reference(const fs::path& datadir, int kind, int blocks, int seed_height = -1,
                                            const fs::path& seed_dir = {}, const fs::path& import_file = {})
{
    const auto params{crash_harness::KindParams(kind)};
    test_chainstate::Node node{datadir, *params, crash_harness::KindSettings(kind)};
    EXPECT_EQ(std::get<0>(node.Load(0)), node::ChainstateLoadStatus::OK);
    std::map<int, std::string> hashes;
    for (int h = 0; h <= blocks; ++h) {
        if (h > 0) node.Extend(1);
        MainLock lock{cs_main};
        node.Current().ForceFlushStateToDisk(false);
        hashes[h] = node.UtxoHash().HexText();
        if (h == seed_height) {
            node.Close();
            fs::copy(datadir, seed_dir, fs::copy_options::recursive);
            node.Open();
            EXPECT_EQ(std::get<0>(node.Load(0)), node::ChainstateLoadStatus::OK);
        }
    }
    if (!import_file.empty()) {
        std::vector<CBlock> chain(static_cast<size_t>(blocks));
        MainLock lock{cs_main};
        for (int h = 1; h <= blocks; ++h)
            EXPECT_TRUE(node.blockman->ReadBlock(chain[h - 1], *node.Current().m_chain[h]));
        test_blocks::WriteFramed(import_file, chain, *params);
    }
    return hashes;
}

/** Whether one of the lines contains `text`. */
inline bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

} // namespace crash_runs

#endif // ZARNOCK_TEST_NODE_VALIDATION_CHAINSTATE_CRASH_RUNS_H
