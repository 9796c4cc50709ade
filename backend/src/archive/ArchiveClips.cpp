// The clip cutters: one segment file, one stretch, the segment's own format.
#include "archive/ArchiveManager.h"

ClipCut ArchiveManager::clip(ClipCut::Kind kind, const std::string& path,
                             std::shared_ptr<const platform::ReadOnlyFile> source) const
{
    return ClipCut(kind, path, utcOffset, std::move(source));
}

bool ArchiveManager::cut(ClipCut::Kind kind, const std::string& path, double fromSecs, double toSecs,
                         std::ostream& out, std::string* error, std::shared_ptr<const platform::ReadOnlyFile> source) const
{
    ClipCut c = clip(kind, path, std::move(source));
    return c.plan(fromSecs, toSecs, error) && c.write(out, error);
}
