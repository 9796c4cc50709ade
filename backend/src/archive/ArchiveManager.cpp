/*
 * Only stores what it is given; a null settings pointer is accepted here.
 */
#include "archive/ArchiveManager.h"

ArchiveManager::ArchiveManager(SettingsStore* store, UtcOffsetFn offset)
    : settings(store)
    , utcOffset(std::move(offset))
    , logger(Poco::Logger::get("ArchiveManager"))
{
}
