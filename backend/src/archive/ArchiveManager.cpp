#include "archive/ArchiveManager.h"

ArchiveManager::ArchiveManager(SettingsStore* store)
    : settings(store)
    , logger(Poco::Logger::get("ArchiveManager"))
{
}
