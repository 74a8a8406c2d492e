// A first-in first-out queue of single bits, stored 32768 to a block so that
// a long queue costs one bit per entry plus one block of slack at each end.
#ifndef ZARNOCK_NODE_P2P_PACKED_BIT_QUEUE_H
#define ZARNOCK_NODE_P2P_PACKED_BIT_QUEUE_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>

class PackedBitQueue
{
public:
    /** Bits per storage block (4096 bytes). */
    static constexpr size_t BLOCK_BITS{32768};

    size_t size() const { return m_blocks.size() * BLOCK_BITS - m_front_free - m_back_free; }
    bool empty() const { return size() == 0; }
    /** Storage blocks held, for memory bounds. */
    size_t BlockCount() const { return m_blocks.size(); }

    void PushBack(bool bit)
    {
        if (m_back_free == 0) {
            m_blocks.emplace_back();
            m_back_free = BLOCK_BITS;
        }
        m_blocks.back()[BLOCK_BITS - m_back_free] = bit;
        --m_back_free;
    }

    /** The oldest bit; the queue must not be empty. */
    bool Front() const { return m_blocks.front()[m_front_free]; }

    /** Removes the oldest bit; the queue must not be empty. */
    void PopFront()
    {
        m_blocks.front()[m_front_free] = false;
        ++m_front_free;
        if (m_front_free == BLOCK_BITS) {
            m_blocks.pop_front();
            m_front_free = 0;
        }
    }

    /** Releases every block. */
    void Clear()
    {
        std::deque<std::bitset<BLOCK_BITS>>{}.swap(m_blocks);
        m_front_free = 0;
        m_back_free = 0;
    }

private:
    std::deque<std::bitset<BLOCK_BITS>> m_blocks;
    size_t m_front_free{0}; //!< unused positions before the first bit
    size_t m_back_free{0};  //!< unused positions after the last bit
};

#endif // ZARNOCK_NODE_P2P_PACKED_BIT_QUEUE_H
