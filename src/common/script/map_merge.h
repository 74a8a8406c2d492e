// Merging maps where the receiving side wins: entries are only added for
// keys it lacks, never overwritten.
#ifndef ZARNOCK_COMMON_SCRIPT_MAP_MERGE_H
#define ZARNOCK_COMMON_SCRIPT_MAP_MERGE_H

/** Inserts the entries (or elements) of `from` whose key `into` lacks. */
template<typename Map> void AddEntries(Map& into, const Map& from)
{
    for (const auto& entry : from)
        into.insert(entry);
}

/** For each outer key of `from`: creates the entry in `into` when absent,
 *  then adds the inner entries it lacks. */
template<typename Map> void AddNestedEntries(Map& into, const Map& from)
{
    for (const auto& [key, inner] : from)
        AddEntries(into[key], inner);
}

#endif // ZARNOCK_COMMON_SCRIPT_MAP_MERGE_H
