/*
 * Puts a file in place so that it outlasts a power cut, in two syncs: writeWhole syncs the bytes
 * before renaming them, then the folder is synced so that the rename itself is kept.
 */
#include "record/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/publisher.hpp"

namespace zorvik::record {
namespace {

void syncDirectory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path; open() refuses an empty string, so "." is opened.
    const int handle =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) throw RecordError("cannot open " + directory.string() + ": " + std::strerror(errno));
    const int synced = ::fsync(handle);
    ::close(handle);
    if (synced != 0) throw RecordError("cannot sync " + directory.string() + ": " + std::strerror(errno));
}

}  // namespace

void writeDurably(const std::filesystem::path& path, std::string_view text) {
    writeWhole(path, text, true);  // the file itself synced before its rename
    syncDirectory(path.parent_path());
}

}  // namespace zorvik::record
