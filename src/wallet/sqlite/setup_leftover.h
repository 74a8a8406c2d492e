// What a new wallet file's set-up, killed before its commit ended, leaves in
// the file: nothing, or some of the pages of the empty wallet table it was
// writing. Its journal, to be played back, gives the file back the length
// and pages it had before that transaction (none, or the set-up's first
// page), so the engine would cut whatever file is at the name down to them
// when it is next opened. The set-up's mark names the file by its identity, but
// a file written into that same file (a copy made over it in place) keeps
// the identity: only its content tells that it is no longer the leftover.
#ifndef ZARNOCK_WALLET_SQLITE_SETUP_LEFTOVER_H
#define ZARNOCK_WALLET_SQLITE_SETUP_LEFTOVER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

/** Whether the journal beside `file` is still to be played back: a
 *  rollback journal whose header is whole. Beside a file whose set-up's
 *  mark names it, it is that set-up's. */
bool SetupJournalToPlayBack(const std::string& file);

/** Whether the file `file` holds nothing but what a set-up writes before
 *  its commit: it is empty (or holds only zero bytes), or an SQLite
 *  database whose only schema entries are the wallet table and its index,
 *  both empty, with no application id but this network's and no user
 *  version but the wallet's, and no page past theirs. Reads the file
 *  itself, never its journal: what is judged is what the engine would play
 *  the journal into. False when it cannot be read. */
bool HoldsOnlyASetUpsPages(const std::string& file);

/** The names of the schema entries on `first_page`, the first page of an
 *  SQLite database (its header included), read as the file lies, without
 *  its journal; none when that page is no single leaf of small entries (a
 *  wallet's schema, of its table and that table's index, always is one). */
std::optional<std::vector<std::string>> SchemaEntryNames(std::string_view first_page);

} // namespace wallet

#endif // ZARNOCK_WALLET_SQLITE_SETUP_LEFTOVER_H
