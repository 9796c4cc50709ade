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

ClipCut ArchiveManager::clip(ClipCut::Kind kind, const std::string& path) const
{
    return ClipCut(kind, path, utcOffset);
}

bool ArchiveManager::cut(ClipCut::Kind kind, const std::string& path, double fromSecs, double toSecs,
                         std::ostream& out, std::string* error) const
{
    ClipCut c = clip(kind, path);
    return c.plan(fromSecs, toSecs, error) && c.write(out, error);
}
