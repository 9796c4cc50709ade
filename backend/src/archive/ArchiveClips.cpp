// The clip cutters: one segment file, one stretch, the segment's own format.
#include "archive/ArchiveManager.h"

bool ArchiveManager::cutWavClip(const std::string& path, double fromSecs, double toSecs, std::ostream& out,
                                std::string* error) const
{
    return cut(ClipCut::Kind::Wav, path, fromSecs, toSecs, out, error);
}

bool ArchiveManager::cutMpegClip(const std::string& path, double fromSecs, double toSecs, std::ostream& out,
                                 std::string* error) const
{
    return cut(ClipCut::Kind::Mpeg, path, fromSecs, toSecs, out, error);
}

bool ArchiveManager::cutTsClip(const std::string& path, double fromSecs, double toSecs, std::ostream& out,
                               std::string* error) const
{
    return cut(ClipCut::Kind::Ts, path, fromSecs, toSecs, out, error);
}

bool ArchiveManager::cutOggClip(const std::string& path, double fromSecs, double toSecs, std::ostream& out,
                                std::string* error) const
{
    return cut(ClipCut::Kind::Ogg, path, fromSecs, toSecs, out, error);
}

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
