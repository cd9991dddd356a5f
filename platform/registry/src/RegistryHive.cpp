/*
 * Keeps the machine's registry as a key tree in memory and mirrors its persistent part to one hive
 * file. The constructor loads the file, then registers the object as the single current hive.
 * Calls that take a path hold mutex_ while they work on the tree. A change to persistent data
 * copies the whole tree, edits the live one and hands the copy to Commit, which either replaces
 * the file or puts the copy back. Changes to volatile keys stay in memory.
 */
#include <sim/RegistryHive.h>

#include "HiveText.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace sim {
namespace {

std::atomic<RegistryHive*> g_current{nullptr};
std::atomic<uint64_t> g_serial{0};

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "registry: %s\n", message.c_str());
    std::abort();
}

// write may take fewer bytes than asked, so this goes on from where it stopped: if 60 of 100 bytes
// are taken, the next call offers the other 40.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Syncing the folder makes the rename itself durable.
void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is passed over, because the rename has already happened by
    // now.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The hive is rewritten on every change, so a folder that cannot take a new
// file is refused when the machine starts rather than at its first change.
void CheckWritable(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::runtime_error(folder.string() +
                                 ": the state folder cannot be created: " + error.message());
    // O_TMPFILE makes a file without a name, so the probe leaves nothing behind in the folder.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These codes can mean that the kernel or filesystem lacks O_TMPFILE, so the folder's
    // permissions are asked instead. The duplicate of stderr only supplies a descriptor for the
    // shared check and close below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        fd = ::access(folder.c_str(), W_OK | X_OK) == 0 ? ::dup(STDERR_FILENO) : -1;
    if (fd < 0)
        throw std::runtime_error(folder.string() +
                                 ": the state folder cannot be written: " + std::strerror(errno));
    ::close(fd);
}

} // namespace

RegistryHive::RegistryHive(const std::filesystem::path& stateDir)
    : file_(stateDir / kFileName), serial_(++g_serial), root_(std::make_unique<Key>()) {
    CheckWritable(stateDir);
    const std::filesystem::file_status status = std::filesystem::status(file_);
    if (std::filesystem::is_directory(status))
        throw std::runtime_error(file_.string() +
                                 ": a directory, where the registry hive file belongs");
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error(file_.string() + ": not a regular file, so not a registry hive");
    // Without a file the tree starts empty, and no file appears until the first persistent change.
    if (std::filesystem::exists(status)) {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A failed open shows in `in`. An empty file sets only the fail bit of `text`, so it still
        // goes to the parser.
        if (!in)
            throw std::runtime_error(file_.string() + ": cannot be read");
        ParseHiveText(text.str(), file_.string(), *root_);
    }
    // Registration comes last, so a constructor that throws leaves the slot free. When the
    // exchange fails, it loads the registered hive into `none`, which is how the message can name
    // that hive's file.
    RegistryHive* none = nullptr;
    if (!g_current.compare_exchange_strong(none, this))
        Fatal("a second RegistryHive was built while the machine has one (" + none->file_.string() +
              ")");
}

RegistryHive::~RegistryHive() {
    g_current = nullptr;
}

// Aborts when there is no hive, so callers need no null check; `caller` only serves the message.
RegistryHive& RegistryHive::Current(const char* caller) {
    RegistryHive* hive = g_current;
    if (!hive)
        Fatal(std::string(caller) + " needs the machine's registry, but the machine has no "
                                    "registry hive");
    return *hive;
}

// The caller must hold mutex_, and the pointer is good only while the tree stays unchanged. The
// root itself cannot be reached by a path: an empty path looks for a subkey with an empty name,
// which CreateKey refuses to make.
RegistryHive::Key* RegistryHive::Find(std::u16string_view path) const {
    Key* key = root_.get();
    for (std::u16string_view part : SplitPath(path))
        if (!(key = FindSubKey(*key, part)))
            return nullptr;
    return key;
}

// Creates missing parents on the way. With only "A" present and persistent, a volatile "A\B\C"
// makes B persistent and C volatile, and B alone requires the file to be written. A key that
// already exists is left as it is, whatever isVolatile says.
RegistryStatus RegistryHive::CreateKey(std::u16string_view path, bool isVolatile, bool* created) {
    std::lock_guard lock(mutex_);
    const std::vector<std::u16string_view> parts = SplitPath(path);
    for (std::u16string_view part : parts)
        if (!IsValidKeyName(part))
            return RegistryStatus::InvalidName;
    if (Find(path)) {
        if (created)
            *created = false;
        return RegistryStatus::Ok;
    }
    Key before = *root_;
    Key* key = root_.get();
    bool isNew = false;
    bool persistentAdded = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (Key* sub = FindSubKey(*key, parts[i])) {
            key = sub;
            continue;
        }
        const bool last = i + 1 == parts.size();
        // Only the last part is refused. Missing parents below a volatile key are made volatile,
        // so some may have been added before the refusal, and the copy removes them again.
        if (key->isVolatile && last && !isVolatile) {
            *root_ = std::move(before);
            return RegistryStatus::ChildMustBeVolatile;
        }
        // Volatility is inherited, so no persistent key is created below a volatile one.
        key = &AddSubKey(*key, parts[i], key->isVolatile || (last && isVolatile));
        isNew = last;
        persistentAdded = persistentAdded || !key->isVolatile;
    }
    if (created)
        *created = isNew;
    // Volatile keys never reach the file, so they need no rewrite.
    return persistentAdded ? Commit(std::move(before)) : RegistryStatus::Ok;
}

bool RegistryHive::KeyExists(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    return Find(path) != nullptr;
}

// A missing key gives false, just as a persistent one does.
bool RegistryHive::IsVolatile(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    const Key* key = Find(path);
    return key && key->isVolatile;
}

RegistryStatus RegistryHive::DeleteKey(std::u16string_view path) {
    {
        std::lock_guard lock(mutex_);
        const Key* key = Find(path);
        if (!key)
            return RegistryStatus::KeyNotFound;
        if (!key->subKeys.empty())
            return RegistryStatus::HasSubKeys;
    }
    return DeleteTree(path);
}

// Looks up the parent, because erasing needs the vector that holds the key. For "A\B\C" the parent
// is "A\B" and the name "C"; without a backslash the parent is the root.
RegistryStatus RegistryHive::DeleteTree(std::u16string_view path) {
    std::lock_guard lock(mutex_);
    const std::size_t slash = path.rfind(u'\\');
    Key* parent = slash == std::u16string_view::npos ? root_.get() : Find(path.substr(0, slash));
    const std::u16string_view name =
        path.substr(slash == std::u16string_view::npos ? 0 : slash + 1);
    Key* key = parent ? FindSubKey(*parent, name) : nullptr;
    if (!key)
        return RegistryStatus::KeyNotFound;
    // Read before the erase, which destroys the key or moves a sibling into its place.
    const bool wasVolatile = key->isVolatile;
    Key before = *root_;
    // `parent` and `key` point into the live tree, which `before` does not share.
    parent->subKeys.erase(parent->subKeys.begin() + (key - parent->subKeys.data()));
    return wasVolatile ? RegistryStatus::Ok : Commit(std::move(before));
}

RegistryStatus RegistryHive::SetValue(std::u16string_view path, std::u16string_view name,
                                      RegistryValue value) {
    std::lock_guard lock(mutex_);
    if (!IsValidValueName(name))
        return RegistryStatus::InvalidName;
    Key* key = Find(path);
    if (!key)
        return RegistryStatus::KeyNotFound;
    // Storing what is already there changes nothing, so the file stays as it is.
    if (const NamedValue* stored = FindValue(*key, name); stored && stored->value == value)
        return RegistryStatus::Ok;
    // The copy must precede the edit, or a failed write would have nothing to go back to.
    Key before = *root_;
    PutValue(*key, name, std::move(value));
    return key->isVolatile ? RegistryStatus::Ok : Commit(std::move(before));
}

// `value` is written only on Ok; on other results the caller's data stays untouched.
RegistryStatus RegistryHive::QueryValue(std::u16string_view path, std::u16string_view name,
                                        RegistryValue* value) const {
    std::lock_guard lock(mutex_);
    Key* key = Find(path);
    if (!key)
        return RegistryStatus::KeyNotFound;
    const NamedValue* found = FindValue(*key, name);
    if (!found)
        return RegistryStatus::ValueNotFound;
    *value = found->value;
    return RegistryStatus::Ok;
}

RegistryStatus RegistryHive::DeleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    Key* key = Find(path);
    if (!key)
        return RegistryStatus::KeyNotFound;
    const NamedValue* found = FindValue(*key, name);
    if (!found)
        return RegistryStatus::ValueNotFound;
    Key before = *root_;
    // The pointer difference turns the found element into its index, since erase needs an
    // iterator.
    key->values.erase(key->values.begin() + (found - key->values.data()));
    return key->isVolatile ? RegistryStatus::Ok : Commit(std::move(before));
}

// No result means that the key is missing; an empty list means that it has no subkeys.
std::optional<std::vector<std::u16string>> RegistryHive::SubKeys(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    const Key* key = Find(path);
    if (!key)
        return std::nullopt;
    std::vector<std::u16string> names;
    for (const Key& sub : key->subKeys)
        names.push_back(sub.name);
    return names;
}

std::optional<std::vector<RegistryHive::NamedValue>>
RegistryHive::Values(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    const Key* key = Find(path);
    if (!key)
        return std::nullopt;
    return key->values;
}

// Arms one interrupted write: the next Commit stops after at most this many bytes, fails and
// disarms it.
void RegistryHive::FailNextWriteAfter(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    failWriteAfter_ = bytes;
}

// Unlike the interrupted write, this limit applies to each Commit until it is changed or cleared
// with nullopt.
void RegistryHive::LimitFreeSpace(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    freeSpace_ = bytes;
}

std::optional<std::string> RegistryHive::WriteError() const {
    std::lock_guard lock(mutex_);
    return writeError_;
}

// Writes a temporary file beside the hive and renames it over the old one, so a reader finds
// either the old text or the new. The caller holds mutex_. On failure the tree's contents are
// replaced, so pointers into it must not be used after this call.
RegistryStatus RegistryHive::Commit(Key before) {
    const std::string text = FormatHiveText(*root_);
    std::filesystem::path temporary = file_;
    temporary += ".tmp";
    std::size_t length = text.size();
    const bool interrupted = failWriteAfter_.has_value();
    // An interruption fails the write even when the text is shorter than the limit: with 50 bytes
    // of text and a limit of 100, all 50 are written and the result is still WriteFailed.
    if (interrupted)
        length = std::min(length, *failWriteAfter_);
    failWriteAfter_.reset();
    // Text that exactly fills the space still fits.
    const bool full = freeSpace_ && length > *freeSpace_;
    if (full)
        length = *freeSpace_;

    errno = 0;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The data is synced before the rename, so that the hive's name does not come to stand for
    // contents that are not yet on disk.
    bool written =
        fd >= 0 && WriteAll(fd, text.data(), length) && !interrupted && !full && ::fsync(fd) == 0;
    if (full)
        errno = ENOSPC;
    // Saved now because close may overwrite errno. An error from close counts only if nothing
    // failed earlier.
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), file_.c_str()) == 0) {
        SyncFolder(file_.parent_path());
        return RegistryStatus::Ok;
    }
    if (written)
        error = errno;
    // A write that failed gives its space back; an interrupted one leaves its
    // torn temporary file behind, as a crash would. The hive file itself is
    // only ever replaced whole.
    if (!interrupted)
        ::unlink(temporary.c_str());
    *root_ = std::move(before);
    writeError_ = file_.string() + ": cannot be written: " +
                  (interrupted ? "the write was interrupted" : std::strerror(error));
    return RegistryStatus::WriteFailed;
}

} // namespace sim
