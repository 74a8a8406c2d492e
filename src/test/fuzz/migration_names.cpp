// The rule for the names a migration makes for itself, over outside text:
// any last path component is told without reading outside it, a name told
// is refused by a text naming it, and every name the makers give (for any
// wallet name) is told with the name it was made after.
#include <test/fuzz/util/fuzz.h>

#include <util/strings/utf8.h>
#include <wallet/db/migration_names.h>

#include <string>

using namespace wallet;

namespace {

//! Whether `text` is a last path component a wallet name may end in: a
//! wallet's name is text (UTF-8), as every path the node makes is.
bool IsComponent(const std::string& text)
{
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\0') == std::string::npos && IsWellFormedUtf8(text);
}

bool ToldAs(const fs::path& made, MigrationFileKind kind, const std::string& after)
{
    const std::optional<MigrationOwnName> own{MigrationOwnNameOf(fs::PathToUtf8(made.filename()))};
    return own && own->kind == kind && own->after == after && !own->save_temporary;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input{data, size};
    const std::string entry{input.Line()};
    const std::string name{input.Line()};
    const uint32_t seconds{input.Integral<uint32_t>()};
    const uint64_t random{input.Integral<uint64_t>()};

    const std::optional<MigrationOwnName> own{MigrationOwnNameOf(entry)};
    if (own && IsComponent(entry)) {
        const std::optional<std::string> refusal{MigrationOwnNameRefusal(entry)};
        FUZZ_CHECK(refusal);
        FUZZ_CHECK(refusal->find("\"" + entry + "\"") != std::string::npos);
    }

    if (IsComponent(name)) {
        const fs::path dir{"/wallets"};
        FUZZ_CHECK(ToldAs(SetAsideNameOf(dir / name), MigrationFileKind::SetAside, name));
        FUZZ_CHECK(ToldAs(RecordNameOf(dir / name), MigrationFileKind::Record, name));
        FUZZ_CHECK(ToldAs(ExtraNoteNameOf(dir / name), MigrationFileKind::ExtraNote, name));
        const std::string stem{name + "_" + std::to_string(seconds)};
        FUZZ_CHECK(
            ToldAs(BackupTemporaryNameIn(dir, stem, random), MigrationFileKind::BackupTemporary, name));
    }
    return 0;
}
