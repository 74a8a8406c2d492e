#include <node/net/addrdb.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <compat/files.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/streams.h>
#include <node/kvstore/held_store.h>
#include <node/net/addrman.h>
#include <node/net/addrman_impl.h>
#include <util/base/syserror.h>
#include <util/base/version.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/logging/timer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iomanip>
#include <sstream>

namespace {

/** The owner alone may read the files: they tell whom the node talks to. */
constexpr unsigned FILE_MODE{0600};
constexpr int64_t MAX_CHECK_RATIO{1000000};

std::string Quoted(const fs::path& path)
{
    std::ostringstream out;
    out << std::quoted(fs::PathToUtf8(path), '"', '&');
    return out.str();
}

/** The anchors list in the VIP155 disk form. */
struct AnchorsBody
{
    std::vector<CAddress>& anchors;
    template<typename Stream> void Serialize(Stream& s) const { s << CAddress::VIP155_DISK(anchors); }
    template<typename Stream> void Unserialize(Stream& s) { s >> CAddress::VIP155_DISK(anchors); }
};

void SerializeBody(HashedWriter<DataStream>& s, const AddrMan& addrman) { addrman.Serialize(s); }
void SerializeBody(HashedWriter<DataStream>& s, const AnchorsBody& body) { body.Serialize(s); }
template<typename Stream> void UnserializeBody(Stream& s, AddrMan& addrman) { addrman.Unserialize(s); }
template<typename Stream> void UnserializeBody(Stream& s, AnchorsBody& body) { body.Unserialize(s); }

/** The whole envelope in memory, then one durable replacement of the file. */
template<typename Data> bool SerializeFileDB(const fs::path& path, const Data& data, std::string_view what)
{
    DataStream file_bytes;
    try {
        HashedWriter<DataStream> writer{file_bytes};
        const MessageStartChars& magic = GetChainParams().MessageStart();
        writer.write(std::as_bytes(std::span{magic}));
        SerializeBody(writer, data);
        file_bytes << writer.GetHash();
    } catch (const std::exception& e) {
        LogAtError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        return false;
    }
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(path)}) {
        LogAtWarning("%s", util::NotSavedText(path, *refusal));
        return false;
    }
    const std::string_view view{reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size()};
    // A link at the name is never the node's file, dangling or not: it is
    // left, and what it leads to is not written through.
    const compat::FileInstall installed{
        compat::ReplaceRegularFile(fs::PathToUtf8(path), view, FILE_MODE, compat::LinkAtName::Refuse)};
    if (installed == compat::FileInstall::NotRegular) {
        if (const std::optional<std::string> target{util::LinkAtName(path)}) {
            LogAtWarning("%s", util::LinkNotSavedText(path, *target, what));
            return false;
        }
        LogAtWarning("%s is %s, not a regular file, and is left as it is: it is not saved. Move it away so "
                     "that the node can keep the file.",
                     fs::PathToUtf8(path),
                     compat::NotRegularKindAt(fs::PathToUtf8(path)).value_or("not a regular file any more"));
        return false;
    }
    if (installed == compat::FileInstall::NotOwn) {
        // Not the file this node read or wrote there: it stays.
        LogAtWarning("%s", compat::NotOwnFileText(fs::PathToUtf8(path)));
        return false;
    }
    if (installed == compat::FileInstall::Failed && errno == EAGAIN) {
        // Another entry was put at the name during the save: it stays.
        LogAtWarning("%s", compat::InstallChangedText(fs::PathToUtf8(path)));
        return false;
    }
    if (installed != compat::FileInstall::Installed) {
        LogAtError("%s: Failed to write file %s: %s\n", "SerializeFileDB", fs::PathToUtf8(path),
                   SystemErrorText(errno));
        return false;
    }
    return true;
}

template<typename Stream, typename Data>
void UnserializeDB(Stream& stream, Data& data, bool check_sum)
{
    HashVerifier<Stream> verifier{stream};
    MessageStartChars magic;
    verifier.read(std::as_writable_bytes(std::span{magic}));
    if (magic != GetChainParams().MessageStart()) throw std::runtime_error{"Invalid network magic number"};
    UnserializeBody(verifier, data);
    if (check_sum) {
        uint256 stored;
        stream >> stored;
        if (stored != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
    }
}

/** A file that was not read: a folder, a pipe, a device or a socket where
 *  the file should be (NotRegularFileError), or a file that cannot be
 *  opened. */
class UnreadFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** A folder, a pipe, a device or a socket where the file should be. */
class NotRegularFileError : public UnreadFileError
{
public:
    NotRegularFileError(const std::string& what, std::string kind)
        : UnreadFileError{what}, m_kind{std::move(kind)}
    {}
    //! What is there ("a folder", "a named pipe", ...).
    std::string m_kind;
};

/** Only a file that does not exist is "not found"; one that cannot be
 *  opened for another reason is an error of its own (UnreadFileError). Only
 *  a regular file is read: anything else there is refused, named by its
 *  kind, before any open (NotRegularFileError). */
template<typename Data>
void UnserializeFileDB(const fs::path& path, Data& data, std::optional<compat::FileIdentity>* read = nullptr)
{
    // Read in the data folder this node locked, wherever it lies now: a
    // folder put under its name since then is not read from.
    const HeldFolderPlace place{path.parent_path()};
    const fs::path reached{place.File(path.filename())};
    const std::string shown{place.Shown(fs::PathToUtf8(reached))};
    // The saves of this run replace only the file read here (or the one
    // they write later), never one put under its name while the node runs.
    compat::PinSavedFileReachedBy(fs::PathToUtf8(path), fs::PathToUtf8(reached));
    // A save that ended before its install left its temporary beside the
    // file: the node's own files (of this network) go, anything else stays.
    const MessageStartChars& magic{GetChainParams().MessageStart()};
    RemoveTemporariesOfSaves(
        reached, MAX_TEXT_FILE_READ_SIZE,
        BeginsWithForm({std::string{reinterpret_cast<const char*>(magic.data()), magic.size()}}));
    std::string why;
    compat::OpenedFileFacts facts;
    std::FILE* const handle{compat::OpenRegularFileForReading(fs::PathToUtf8(reached), why, &facts)};
    if (handle == nullptr) {
        if (why == "not a regular file") {
            const std::string kind{
                facts.kind.empty()
                    ? compat::NotRegularKindAt(fs::PathToUtf8(reached)).value_or("an entry of another kind")
                    : facts.kind};
            throw NotRegularFileError{tinyformat::FormatToString("%s is %s, not a regular file", shown, kind),
                                      kind};
        }
        if (errno == ENOENT) throw DbNotFoundError{};
        throw UnreadFileError{tinyformat::FormatToString("Cannot open file: %s", SystemErrorText(errno))};
    }
    // The file judged: an unreadable one is moved aside only while it is at the name.
    if (read) *read = compat::IdentityOfDescriptor(::fileno(handle));
    AutoFile file{handle};
    UnserializeDB(file, data, /*check_sum=*/true);
}

} // namespace

fs::path PeersPath(const ArgsManager& args) { return args.GetNetworkDataDir() / "peers.dat"; }

fs::path PeersBackupPath(const ArgsManager& args)
{
    fs::path backup{PeersPath(args)};
    backup += ".bak";
    return backup;
}

fs::path AnchorsPath(const ArgsManager& args) { return args.GetNetworkDataDir() / "anchors.dat"; }

bool SaveAddrman(const ArgsManager& args, const AddrMan& addrman)
{
    return SerializeFileDB(PeersPath(args), addrman, "peers file");
}

void ReadAddrmanStream(AddrMan& addrman, DataStream& stream) { UnserializeDB(stream, addrman, /*check_sum=*/false); }

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    const int32_t narrowed = static_cast<int32_t>(args.GetInt64Option("-checkaddrman", 0));
    const int32_t check_ratio = static_cast<int32_t>(std::clamp<int64_t>(narrowed, 0, MAX_CHECK_RATIO));
    const bool deterministic = args.IsTestOptionEnabled("addrman");
    auto addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
    const auto start = std::chrono::steady_clock::now();
    const fs::path path = PeersPath(args);
    std::optional<compat::FileIdentity> read;
    try {
        UnserializeFileDB(path, *addrman, &read);
        LogAtInfo("Loaded %i addresses from peers.dat %dms", addrman->Count(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogAtInfo("Creating peers.dat because the file was not found (%s)", Quoted(path));
        SaveAddrman(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        // Kept under "peers.dat.bak", or a free name after it: no earlier
        // backup, nor a file of the user's, is replaced.
        // Moved aside in the data folder this node locked, wherever it lies now.
        const HeldFolderPlace place{path.parent_path()};
        const fs::path reached{place.File(path.filename())};
        const util::Result<std::optional<fs::path>> kept{
            read ? MoveReadFileAside(reached, *read)
                 : util::Result<std::optional<fs::path>>{
                       util::Error{BilingualFromText("the opened file could not be told from others")}}};
        if (kept && !*kept) {
            // Not the file read: it stays, and the saves of this run leave it.
            LogAtWarning("The peers file at %s changed while it was moved aside (another file was put at its "
                         "name); that file was not read and is left as it is.",
                         place.Shown(fs::PathToUtf8(reached)));
            compat::PinUnreadSavedFile(fs::PathToUtf8(path), fs::PathToUtf8(reached));
            return std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        }
        if (!kept) {
            return util::Error{tinyformat::FormatBilingual(
                TranslatableFormat{
                    "Failed to rename invalid peers.dat file %s: %s. Please move or delete it and try "
                    "again."},
                Quoted(place.CurrentPath() / path.filename()),
                place.Shown(util::ResultErrorMessage(kept).untranslated))};
        }
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogAtWarning(
            "Creating new peers.dat because the file version was not compatible (%s). Original backed up "
            "to %s",
            Quoted(path), fs::PathToUtf8((*kept)->filename()));
        SaveAddrman(args, *addrman);
    } catch (const NotRegularFileError& e) {
        // Not a damaged file of the node's: nothing to report as a bug.
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{"%s, and is left as it is: move it out of the way to have a new peers.dat "
                               "created on the next start."},
            e.what())};
    } catch (const std::exception& e) {
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{
                "Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a "
                "workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one "
                "created on the next start."},
            e.what(), PACKAGE_BUGREPORT, Quoted(path))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_path, const std::vector<CAddress>& anchors)
{
    KzLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors",
        tinyformat::FormatToString("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size()),
        KzLog::ALL, true};
    std::vector<CAddress> copy = anchors;
    SerializeFileDB(anchors_path, AnchorsBody{copy}, "anchors file");
}

namespace {

/** Moves the anchors file at `anchors_path` in the held data folder
 *  `place`, which was read but is not the node's (`why`), aside to a free
 *  "anchors.dat.bak[.N]" name (MoveAside), never over anything; logged
 *  with both names. Where it cannot be moved it stays, and the saves of
 *  this run leave it. */
void KeepUnreadableAnchorsFile(const HeldFolderPlace& place, const fs::path& anchors_path,
                               const std::string& why)
{
    const fs::path shown{place.CurrentPath() / anchors_path.filename()};
    // A link at the name is moved, not the user's file it leads to.
    const std::optional<std::string> link{util::LinkAtName(place.File(anchors_path.filename()))};
    const util::Result<fs::path> kept{MoveAside(place.File(anchors_path.filename()))};
    if (kept && link) {
        LogAtWarning(
            "Moved the link %s (it leads to '%s', which is unreadable as anchors: %s) to %s; only the "
            "link was moved, the file it leads to is unchanged. The node's next save of its anchors "
            "takes its place.",
            Quoted(shown), *link, why, Quoted(shown.parent_path() / kept->filename()));
        compat::MarkSavedFileRemoved(fs::PathToUtf8(anchors_path));
        return;
    }
    if (kept) {
        LogAtWarning(
            "Moved the unreadable anchors file %s (%s) to %s; the node's next save of its anchors takes "
            "its place.",
            Quoted(shown), why, Quoted(shown.parent_path() / kept->filename()));
        // The name is free now: the saves of this run only create it.
        compat::MarkSavedFileRemoved(fs::PathToUtf8(anchors_path));
        return;
    }
    LogAtWarning(
        "The unreadable anchors file %s (%s) is left as it is: %s. Move it away so that the node can "
        "keep its anchors there.",
        Quoted(shown), why, place.Shown(util::ResultErrorMessage(kept).untranslated));
    compat::PinUnreadSavedFile(fs::PathToUtf8(anchors_path),
                               fs::PathToUtf8(place.File(anchors_path.filename())));
}

} // namespace

std::vector<CAddress> ReadAnchors(const fs::path& anchors_path)
{
    // The data folder this node locked; its texts name where it lies now.
    const HeldFolderPlace place{anchors_path.parent_path()};
    const fs::path shown{place.CurrentPath() / anchors_path.filename()};
    std::vector<CAddress> anchors;
    try {
        AnchorsBody body{anchors};
        UnserializeFileDB(anchors_path, body);
        LogAtInfo("Loaded %i addresses from %s", anchors.size(), Quoted(anchors_path.filename()));
    } catch (const DbNotFoundError&) {
        // A link that leads to no file is someone else's entry: it is left
        // (the save at the stop leaves it too), not removed as a read file.
        if (const std::optional<std::string> target{util::LinkAtName(place.File(anchors_path.filename()))}) {
            LogAtWarning("%s is a link (to '%s') that leads to no file; the anchors file is left as it is, "
                         "unread: remove it, or put the node's file there.",
                         fs::PathToUtf8(shown), *target);
            return {};
        }
        anchors.clear();
    } catch (const NotRegularFileError& e) {
        // Not a file of the node's: it is left where it is, not removed. A
        // link to a folder is the user's way to it: only the link may go.
        if (const std::optional<std::string> link{util::LinkAtName(place.File(anchors_path.filename()))}) {
            const std::string kind{e.m_kind.starts_with("a ") ? "the " + e.m_kind.substr(2) : e.m_kind};
            LogAtWarning("%s is a link to %s '%s', not a regular file; the anchors file is left as it is, "
                         "unread: remove the link (what it leads to stays as it is), or put the node's file "
                         "there.",
                         fs::PathToUtf8(shown), kind, *link);
            return {};
        }
        LogAtWarning("%s; the anchors file is left as it is, unread: remove it, or put the node's file there.",
                     e.what());
        return {};
    } catch (const UnreadFileError& e) {
        // One it cannot read is left too. Only a file read and found
        // invalid is dropped.
        LogAtWarning(
            "%s; the anchors file %s is left as it is, unread: remove it, or put the node's file there.",
            e.what(), Quoted(shown));
        return {};
    } catch (const std::exception& e) {
        // Read, but not as a file of the node's: it may be anyone's (a
        // user's file put at the name), so it is kept aside, not removed.
        KeepUnreadableAnchorsFile(place, anchors_path, e.what());
        return {};
    }
    // The file read is removed where it was read: in the data folder this
    // node locked, never at a name another folder has taken since.
    std::error_code ec;
    if (std::filesystem::remove(place.File(anchors_path.filename()), ec)) {
        compat::MarkSavedFileRemoved(fs::PathToUtf8(anchors_path));
    }
    return anchors;
}
