// Compiled, not linked, by the thread-safety self-test of the clang check
// build: as it stands it must compile cleanly under -Werror=thread-safety;
// with ZARNOCK_PLANT_UNGUARDED_READ it reads a guarded member without its
// lock and must fail to compile.
#include <util/threads/sync.h>

namespace {

class Counter
{
public:
    int Read() const
    {
        LockGuard lock{m_mutex};
        return m_value;
    }
    void Add(int n) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        UniqueLock lock{m_mutex};
        AddLocked(n);
    }
#ifdef ZARNOCK_PLANT_UNGUARDED_READ
    int ReadUnlocked() const { return m_value; }
#endif

private:
    void AddLocked(int n) EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { m_value += n; }

    mutable Mutex m_mutex;
    int m_value GUARDED_BY(m_mutex){0};
};

} // namespace

int UseCounter()
{
    Counter counter;
    counter.Add(1);
    return counter.Read();
}
