#include "platform/FolderBeneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
           && name.find('\0') == std::string::npos;
}

} // namespace

FolderBeneath::FolderBeneath(const std::string& path)
    : fd(path.empty() || path.find('\0') != std::string::npos
             ? -1
             : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

std::string FolderBeneath::realPath() const
{
    return descriptorRealPath(fd.get());
}

std::string FolderBeneath::pathOf(const std::string& name) const
{
    return descriptorPath(fd.get()) + "/" + name;
}

FolderBeneath FolderBeneath::folder(const std::vector<std::string>& names) const
{
    int at = fd.isOpen() ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    for (const std::string& name : names) {
        if (at < 0)
            break;
        // O_NOFOLLOW: a link in place of the folder is refused, not followed.
        const int next = isPlainName(name) ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                           : -1;
        ::close(at);
        at = next;
    }
    FolderBeneath result;
    result.fd = Descriptor(at);
    return result;
}

ReadOnlyFile FolderBeneath::file(const std::string& name) const
{
    if (!fd.isOpen() || !isPlainName(name))
        return ReadOnlyFile();
    // O_NONBLOCK: a pipe planted under the name must not hold the caller until a writer comes.
    const int opened = ::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ReadOnlyFile file{Descriptor(opened)};
    struct stat st {};
    if (opened < 0 || ::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode))
        return ReadOnlyFile();
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return file;
}

ReadOnlyFile openFileBeneath(const FolderBeneath& root, const std::vector<std::string>& names)
{
    if (names.empty())
        return ReadOnlyFile();
    const FolderBeneath folder = root.folder(std::vector<std::string>(names.begin(), names.end() - 1));
    ReadOnlyFile file = folder.file(names.back());
    // Checked on the descriptor itself: whatever was renamed meanwhile, this is where the
    // file to be served lies.
    std::string realRoot = root.realPath();
    if (!realRoot.empty() && realRoot.back() != '/')
        realRoot += '/';
    const std::string real = file.realPath();
    if (!file.isOpen() || realRoot.empty() || real.size() <= realRoot.size()
        || real.compare(0, realRoot.size(), realRoot) != 0)
        return ReadOnlyFile();
    return file;
}

} // namespace platform
