// A hash map of unique keys for the wallet's large tables (its transactions,
// its outputs): entries live in a few large blocks and never move, and the
// index is one open-addressed array of (hash, entry) slots.
#ifndef ZARNOCK_WALLET_WALLET_STABLE_HASH_MAP_H
#define ZARNOCK_WALLET_WALLET_STABLE_HASH_MAP_H

#include <compat/largetable.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace wallet {

/**
 * A map of unique keys with the interface the wallet uses of
 * std::unordered_map (find, at, contains, count, try_emplace, erase, walks,
 * reserve), for tables filed with one entry per transaction at load.
 *
 * A node-based hash table files each entry in a node of its own, reached
 * from the bucket array through the node before it, and compares the hash
 * stored at the end of each node it passes: an insertion of a new key waits
 * on several cache misses in memory spread over the whole table. Here the
 * index holds each entry's full hash beside a pointer to it, so an
 * insertion or a failed lookup reads one run of neighbouring slots and
 * touches an entry only when its hash matches; and the entries are placed
 * one after another in large blocks, so filing many of them writes memory
 * in order and makes few allocations.
 *
 * Entries never move while they are in the map: references and pointers to
 * them stay valid until they are erased, as with the standard node maps.
 * Iterators stay valid across insertions as well; an erase invalidates only
 * iterators to the erased entry. A walk visits the entries in the order of
 * their blocks, which is the order of insertion except where an entry reuses
 * the place of an erased one. The standard maps give no order at all (and
 * the wallet salts their hashes at random), so nothing may depend on it.
 */
template <typename Key, typename Mapped, typename Hasher, bool Multi>
class BasicStableHashMap
{
public:
    using key_type = Key;
    using mapped_type = Mapped;
    using value_type = std::pair<const Key, Mapped>;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using hasher = Hasher;
    using reference = value_type&;
    using const_reference = const value_type&;

private:
    /** An array of `count` objects' worth of zeroed memory, freed with it:
     *  the index's empty slots are zero bytes, and fresh memory from the
     *  system comes zeroed, so a large block costs nothing before its pages
     *  are first touched. An array of a huge page or more is mapped on its
     *  own and offered huge pages: a load fills the blocks of a large table
     *  from end to end at once, and one fault per 2 MiB costs far less than
     *  one per small page. */
    template <typename T>
    class Zeroed
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "calloc aligns for the fundamental types only");

    public:
        Zeroed() = default;
        explicit Zeroed(size_t count)
        {
            if (count == 0) return;
            if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc{};
            const size_t bytes = count * sizeof(T);
            if (bytes >= LARGE_TABLE_ALIGNMENT) {
                m_data = static_cast<T*>(MapLargeTable(bytes));
                if (!m_data) throw std::bad_alloc{};
                m_mapped_bytes = bytes;
                return;
            }
            m_data = static_cast<T*>(std::calloc(count, sizeof(T)));
            if (!m_data) throw std::bad_alloc{};
        }
        ~Zeroed() { Free(); }
        Zeroed(Zeroed&& other) noexcept
            : m_data{std::exchange(other.m_data, nullptr)}, m_mapped_bytes{std::exchange(other.m_mapped_bytes, 0)}
        {
        }
        Zeroed& operator=(Zeroed&& other) noexcept
        {
            if (this != &other) {
                Free();
                m_data = std::exchange(other.m_data, nullptr);
                m_mapped_bytes = std::exchange(other.m_mapped_bytes, 0);
            }
            return *this;
        }
        Zeroed(const Zeroed&) = delete;
        Zeroed& operator=(const Zeroed&) = delete;

        T* get() const { return m_data; }
        T& operator[](size_t i) const { return m_data[i]; }

    private:
        void Free()
        {
            if (!m_data) return;
            if (m_mapped_bytes != 0) {
                UnmapLargeTable(m_data, m_mapped_bytes);
            } else {
                std::free(m_data);
            }
            m_data = nullptr;
            m_mapped_bytes = 0;
        }

        T* m_data{nullptr};
        //! The length of a mapped array; 0 for one from calloc.
        size_t m_mapped_bytes{0};
    };

    struct NoLink
    {
    };

    //! One place for an entry; its value exists only while `live`. Made in
    //! its block's zeroed memory when it is first taken.
    struct Node
    {
        //! The index of the node's block in m_blocks.
        uint32_t block;
        bool live;
        union {
            value_type kv;
        };
        //! The entry of the same key filed before this one (multi maps).
        [[no_unique_address]] std::conditional_t<Multi, Node*, NoLink> next_equal;
        Node() {}
        ~Node() {}
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
    };

    //! A block of places, the first `used` of which have held an entry.
    struct Block
    {
        Zeroed<Node> nodes;
        size_t capacity{0};
        size_t used{0};
    };

    //! An index slot: empty, erased, or an entry with its full hash.
    struct Slot
    {
        uint64_t hash{0};
        Node* node{nullptr};
    };

    template <bool Const>
    class Iter
    {
        using Map = std::conditional_t<Const, const BasicStableHashMap, BasicStableHashMap>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BasicStableHashMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iter() = default;
        //! A map's iterator is also its const_iterator.
        template <bool C = Const, std::enable_if_t<C, int> = 0>
        Iter(const Iter<false>& other) : m_map{other.m_map}, m_block{other.m_block}, m_index{other.m_index}
        {
        }

        reference operator*() const { return m_map->m_blocks[m_block].nodes[m_index].kv; }
        pointer operator->() const { return &**this; }
        Iter& operator++()
        {
            ++m_index;
            SkipDead();
            return *this;
        }
        Iter operator++(int)
        {
            Iter before{*this};
            ++*this;
            return before;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.m_block == b.m_block && a.m_index == b.m_index; }

    private:
        friend class BasicStableHashMap;
        template <bool>
        friend class Iter;

        Iter(Map* map, size_t block, size_t index) : m_map{map}, m_block{block}, m_index{index} {}

        //! Moves on to the first live entry at or after the position.
        void SkipDead()
        {
            const auto& blocks = m_map->m_blocks;
            while (m_block < blocks.size()) {
                const Block& block = blocks[m_block];
                while (m_index < block.used && !block.nodes[m_index].live)
                    ++m_index;
                if (m_index < block.used) return;
                ++m_block;
                m_index = 0;
            }
        }

        Map* m_map{nullptr};
        size_t m_block{0};
        size_t m_index{0};
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    BasicStableHashMap() = default;
    ~BasicStableHashMap() { DestroyAll(); }
    BasicStableHashMap(const BasicStableHashMap&) = delete;
    BasicStableHashMap& operator=(const BasicStableHashMap&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    iterator begin() { return First<false>(this); }
    iterator end() { return iterator{this, m_blocks.size(), 0}; }
    const_iterator begin() const { return First<true>(this); }
    const_iterator end() const { return const_iterator{this, m_blocks.size(), 0}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    //! The salted hash of a key, as the index files it.
    uint64_t HashOf(const Key& key) const { return static_cast<uint64_t>(m_hasher(key)); }
    //! A copy of the map's hasher: it gives HashOf's hashes anywhere.
    Hasher hash_function() const { return m_hasher; }

    /** Asks the memory for the index slot where a key of hash `hash` is
     *  looked for first: a loop filing many keys computes the hashes of the
     *  next few and asks for their slots before it needs them. Only a hint:
     *  nothing found or filed changes. */
    void PrefetchSlot(uint64_t hash) const
    {
        if (m_slot_count != 0) __builtin_prefetch(&m_slots[hash & (m_slot_count - 1)]);
    }

    iterator find(const Key& key) { return Found<false>(this, FindNode(key, HashOf(key))); }
    const_iterator find(const Key& key) const { return Found<true>(this, FindNode(key, HashOf(key))); }
    bool contains(const Key& key) const { return FindNode(key, HashOf(key)) != nullptr; }
    /** The value of `key`, or null when there is none: a lookup that,
     *  unlike find, works out no position of the entry in its block. */
    const Mapped* FindValue(const Key& key) const
        requires(!Multi)
    {
        const Node* node = FindNode(key, HashOf(key));
        return node ? &node->kv.second : nullptr;
    }
    size_t count(const Key& key) const
    {
        if constexpr (Multi) {
            size_t n = 0;
            for (const Node* node = FindNode(key, HashOf(key)); node; node = node->next_equal)
                ++n;
            return n;
        } else {
            return contains(key) ? 1 : 0;
        }
    }

    /** A walk over the entries of one key (multi maps): the one filed last
     *  first, as the standard multimap gives them. */
    template <bool Const>
    class EqualIter
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BasicStableHashMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        EqualIter() = default;
        reference operator*() const { return m_node->kv; }
        pointer operator->() const { return &m_node->kv; }
        EqualIter& operator++()
        {
            m_node = m_node->next_equal;
            return *this;
        }
        EqualIter operator++(int)
        {
            EqualIter before{*this};
            ++*this;
            return before;
        }
        friend bool operator==(const EqualIter& a, const EqualIter& b) { return a.m_node == b.m_node; }

    private:
        friend class BasicStableHashMap;
        explicit EqualIter(Node* node) : m_node{node} {}
        Node* m_node{nullptr};
    };

    std::pair<EqualIter<false>, EqualIter<false>> equal_range(const Key& key)
        requires Multi
    {
        return {EqualIter<false>{FindNode(key, HashOf(key))}, EqualIter<false>{}};
    }
    std::pair<EqualIter<true>, EqualIter<true>> equal_range(const Key& key) const
        requires Multi
    {
        return {EqualIter<true>{FindNode(key, HashOf(key))}, EqualIter<true>{}};
    }

    /** Files one more entry of `key` (multi maps); an iterator to it. */
    template <typename... Args>
    iterator emplace(const Key& key, Args&&... args)
        requires Multi
    {
        return EmplaceHashed(HashOf(key), key, std::forward<Args>(args)...);
    }

    //! As emplace, with the key's hash known from HashOf.
    template <typename... Args>
    iterator EmplaceHashed(uint64_t hash, const Key& key, Args&&... args)
        requires Multi
    {
        // Room first: a failed allocation leaves the map as it was.
        GrowIndexFor(m_keys + 1);
        Node* node = MakeNode(key, std::forward<Args>(args)...);
        if (Slot* slot = FindSlot(key, hash)) {
            node->next_equal = slot->node;
            slot->node = node;
        } else {
            node->next_equal = nullptr;
            FileInIndex(hash, node);
            ++m_keys;
        }
        ++m_size;
        return IteratorOf(node);
    }

    //! Erases the entry at `it` of a walk over one key; the walk's next.
    template <bool Const>
    EqualIter<false> erase(EqualIter<Const> it)
        requires Multi
    {
        Node* node = it.m_node;
        EqualIter<false> next{node->next_equal};
        EraseNode(FindSlot(node->kv.first, HashOf(node->kv.first)), node);
        return next;
    }

    Mapped& at(const Key& key)
    {
        Node* node = FindNode(key, HashOf(key));
        if (!node) throw std::out_of_range("StableHashMap::at");
        return node->kv.second;
    }
    const Mapped& at(const Key& key) const
    {
        const Node* node = FindNode(key, HashOf(key));
        if (!node) throw std::out_of_range("StableHashMap::at");
        return node->kv.second;
    }

    /** The entry of `key`, made from `args` when there was none (then
     *  true); when there was one, `args` are left untouched. */
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args)
        requires(!Multi)
    {
        return TryEmplaceHashed(HashOf(key), key, std::forward<Args>(args)...);
    }

    //! As try_emplace, with the key's hash known from HashOf.
    template <typename... Args>
    std::pair<iterator, bool> TryEmplaceHashed(uint64_t hash, const Key& key, Args&&... args)
        requires(!Multi)
    {
        if (Node* node = FindNode(key, hash)) return {IteratorOf(node), false};
        // Room first: a failed allocation leaves the map as it was.
        GrowIndexFor(m_keys + 1);
        Node* node = MakeNode(key, std::forward<Args>(args)...);
        FileInIndex(hash, node);
        ++m_keys;
        ++m_size;
        return {IteratorOf(node), true};
    }

    //! Erases the entries of `key`; the number erased.
    size_t erase(const Key& key)
    {
        const uint64_t hash = HashOf(key);
        size_t erased = 0;
        while (Slot* slot = FindSlot(key, hash)) {
            EraseNode(slot, slot->node);
            ++erased;
        }
        return erased;
    }

    //! Erases the entry at `it`; the iterator to the next entry.
    iterator erase(const_iterator it)
    {
        const Node& node = m_blocks[it.m_block].nodes[it.m_index];
        iterator next{this, it.m_block, it.m_index};
        ++next;
        Node* place = const_cast<Node*>(&node);
        EraseNode(FindSlot(node.kv.first, HashOf(node.kv.first)), place);
        return next;
    }
    iterator erase(iterator it) { return erase(const_iterator{it}); }

    //! Erases every entry for which `pred` holds; the number erased.
    template <typename Pred>
    friend size_t erase_if(BasicStableHashMap& map, Pred pred)
    {
        size_t erased = 0;
        for (auto it = map.begin(); it != map.end();) {
            if (pred(std::as_const(*it))) {
                it = map.erase(it);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }

    void clear()
    {
        DestroyAll();
        m_blocks.clear();
        m_free.clear();
        m_slots = {};
        m_slot_count = 0;
        m_size = 0;
        m_keys = 0;
        m_filled = 0;
    }

    /** Room for `count` entries in all: the index is sized once, and the
     *  places still missing come in one block. */
    void reserve(size_t count)
    {
        GrowIndexFor(count);
        if (count <= m_size) return;
        const size_t needed = count - m_size;
        const size_t last_room = m_blocks.empty() ? 0 : m_blocks.back().capacity - m_blocks.back().used;
        // A new block replaces the rest of the last one, which is left
        // untouched (and so costs no memory the system must provide).
        if (needed > m_free.size() + last_room) AddBlock(needed - m_free.size());
    }

private:
    static constexpr size_t MIN_BLOCK{16};
    //! An erased slot: still part of every probe run through it.
    static Node* Erased() { return reinterpret_cast<Node*>(alignof(Node)); }

    template <bool Const, typename Map>
    static Iter<Const> First(Map* map)
    {
        Iter<Const> it{map, 0, 0};
        it.SkipDead();
        return it;
    }

    template <bool Const, typename Map>
    static Iter<Const> Found(Map* map, const Node* node)
    {
        return node ? map->template PositionOf<Const>(node) : Iter<Const>{map, map->m_blocks.size(), 0};
    }

    //! The position of a node, from the block it records.
    template <bool Const>
    Iter<Const> PositionOf(const Node* node) const
    {
        using Map = std::conditional_t<Const, const BasicStableHashMap, BasicStableHashMap>;
        const size_t block = node->block;
        return Iter<Const>{const_cast<Map*>(this), block, static_cast<size_t>(node - m_blocks[block].nodes.get())};
    }
    iterator IteratorOf(Node* node) { return PositionOf<false>(node); }

    Slot* FindSlot(const Key& key, uint64_t hash) const
    {
        if (m_keys == 0) return nullptr;
        const size_t mask = m_slot_count - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.node == nullptr) return nullptr;
            if (slot.node != Erased() && slot.hash == hash && slot.node->kv.first == key) return &slot;
        }
    }

    Node* FindNode(const Key& key, uint64_t hash) const
    {
        Slot* slot = FindSlot(key, hash);
        return slot ? slot->node : nullptr;
    }

    //! Files a node in the first empty or erased slot of its probe run.
    void FileInIndex(uint64_t hash, Node* node)
    {
        const size_t mask = m_slot_count - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.node == nullptr) ++m_filled;
            if (slot.node == nullptr || slot.node == Erased()) {
                slot = Slot{hash, node};
                return;
            }
        }
    }

    //! A taken place with a new entry made in it.
    template <typename... Args>
    Node* MakeNode(const Key& key, Args&&... args)
    {
        Node* node = TakePlace();
        try {
            ::new (static_cast<void*>(&node->kv)) value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                                             std::forward_as_tuple(std::forward<Args>(args)...));
        } catch (...) {
            GiveBackPlace(node);
            throw;
        }
        node->live = true;
        return node;
    }

    //! Erases `node`, an entry of the key whose slot is `slot`.
    void EraseNode(Slot* slot, Node* node)
    {
        if constexpr (Multi) {
            if (slot->node == node) {
                slot->node = node->next_equal;
            } else {
                Node* before = slot->node;
                while (before->next_equal != node)
                    before = before->next_equal;
                before->next_equal = node->next_equal;
            }
        } else {
            slot->node = nullptr;
        }
        // The key's last entry: the slot stays in the probe runs through it.
        if (slot->node == nullptr) {
            *slot = Slot{0, Erased()};
            --m_keys;
        }
        node->kv.~value_type();
        node->live = false;
        m_free.push_back(node);
        --m_size;
    }

    /** Keeps the index at most three quarters filled with `count` keys
     *  (erased slots count, as probes pass them). When it is rebuilt, it
     *  gets room for an eighth more entries than it must hold, so growing
     *  one by one rebuilds it only when it doubles, and erased slots are
     *  dropped. It never shrinks. */
    void GrowIndexFor(size_t count)
    {
        const size_t live = std::max(count, m_keys);
        const size_t erased = m_filled - m_keys;
        if (m_slot_count != 0 && 4 * (live + erased) <= 3 * m_slot_count) return;
        const size_t want = live + live / 8;
        size_t slots = std::max<size_t>(m_slot_count, 16);
        while (4 * want > 3 * slots)
            slots *= 2;
        Rebuild(slots);
    }

    void Rebuild(size_t slots)
    {
        Zeroed<Slot> old = std::exchange(m_slots, Zeroed<Slot>{slots});
        const size_t old_count = std::exchange(m_slot_count, slots);
        m_filled = 0;
        for (size_t i = 0; i < old_count; ++i) {
            const Slot& slot = old[i];
            if (slot.node != nullptr && slot.node != Erased()) FileInIndex(slot.hash, slot.node);
        }
    }

    void AddBlock(size_t capacity)
    {
        Block block;
        block.nodes = Zeroed<Node>{capacity};
        block.capacity = capacity;
        m_blocks.push_back(std::move(block));
    }

    //! A place for a new entry: an erased one, or the next of the last block.
    Node* TakePlace()
    {
        if (!m_free.empty()) {
            Node* node = m_free.back();
            m_free.pop_back();
            return node;
        }
        if (m_blocks.empty() || m_blocks.back().used == m_blocks.back().capacity) {
            size_t total = 0;
            for (const Block& block : m_blocks)
                total += block.capacity;
            AddBlock(std::max(MIN_BLOCK, total));
        }
        Block& last = m_blocks.back();
        Node* node = ::new (static_cast<void*>(last.nodes.get() + last.used++)) Node;
        node->block = static_cast<uint32_t>(m_blocks.size() - 1);
        node->live = false;
        return node;
    }

    //! Undoes TakePlace for a node whose value could not be made.
    void GiveBackPlace(Node* node)
    {
        Block& last = m_blocks.back();
        if (last.used > 0 && node == &last.nodes[last.used - 1]) {
            --last.used;
        } else {
            m_free.push_back(node);
        }
    }

    void DestroyAll()
    {
        for (Block& block : m_blocks) {
            for (size_t i = 0; i < block.used; ++i) {
                if (block.nodes[i].live) {
                    block.nodes[i].kv.~value_type();
                    block.nodes[i].live = false;
                }
            }
        }
    }

    std::vector<Block> m_blocks;
    //! Places of erased entries, taken again first.
    std::vector<Node*> m_free;
    //! Zeroed memory is empty slots.
    Zeroed<Slot> m_slots;
    //! A power of two, or zero.
    size_t m_slot_count{0};
    size_t m_size{0};
    //! Slots that hold a key; the same as m_size in a map of unique keys.
    size_t m_keys{0};
    //! Slots that are not empty: keys and erased slots.
    size_t m_filled{0};
    Hasher m_hasher;
};

template <typename Key, typename Mapped, typename Hasher>
using StableHashMap = BasicStableHashMap<Key, Mapped, Hasher, /*Multi=*/false>;

/** The same with any number of entries per key: emplace files one more,
 *  equal_range walks those of a key (the last filed first, as the standard
 *  multimap keeps them), and erase takes an iterator of that walk. */
template <typename Key, typename Mapped, typename Hasher>
using StableHashMultiMap = BasicStableHashMap<Key, Mapped, Hasher, /*Multi=*/true>;

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_STABLE_HASH_MAP_H
