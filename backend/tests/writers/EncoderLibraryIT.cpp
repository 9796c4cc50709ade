// The encoder libraries that the MP3 and MP2 writers load at run time: missing, lacking an
// entry point (stand-ins built beside the tests), or present.
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "kit/WavSignal.h"
#include "writers/LameApi.h"
#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/TwoLameApi.h"
#include "writers/WavWriter.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Loads the LAME and TwoLAME tables from chosen library paths and checks what the writers built on
// them do. A path goes through load(), which yields a table holding either entry points or an
// error text; a writer constructed on that table then has to record or refuse accordingly. The log
// is captured before load() runs, because loading reports there too. The last test takes the
// shared tables instead, so it passes only where both real libraries are installed.
std::string stub(const std::string& name)
{
    return std::string(ENCODER_STUB_DIR) + "/libstub_" + name + ".so";
}

// A WAV segment records whatever happened to the encoder libraries.
void expectWavStillRecords(const kit::TempDir& dir)
{
    const std::string path = dir.file("wav/10-00-00.wav");
    WavWriter wav;
    // ASSERT_TRUE leaves only this helper, not the test that called it; the failure is still
    // recorded and the caller goes on.
    ASSERT_TRUE(wav.open(path, 2, 48000, 16, 0)) << wav.lastError();
    const auto block = wavSignalBlock(0, 4800, 2, 48000);
    EXPECT_TRUE(wav.write(block.data(), block.size()));
    wav.close();
    // 44 bytes of header, then 4800 frames of 2 channels at 2 bytes each: 44 + 19200 = 19244.
    EXPECT_EQ(fs::file_size(path), 44u + 4800 * 4);
}

// An empty error marks a case whose text partly comes from the system loader, so it is matched in
// pieces; any other error is compared whole.
struct Unusable {
    const char* name;
    std::string library;
    bool mp3;
    std::string error;   // what the table says, and every open after "as MP3: "
};

TEST(EncoderLibraryIT, AnUnusableLibraryFailsEveryOpenWithTheReasonAndCreatesNothing)
{
    const std::string absent = "/nonexistent/libmp3lame.so.0";
    const Unusable cases[] = {
        { "LAME missing", absent, true, "" },
        { "TwoLAME missing", "/nonexistent/libtwolame.so.0", false, "" },
        { "LAME without two entry points", stub("lame_without_flush_and_version"), true,
          stub("lame_without_flush_and_version") + " is missing entry point(s): lame_encode_flush get_lame_version" },
        { "TwoLAME without its encoder", stub("twolame_without_encode"), false,
          stub("twolame_without_encode") + " is missing entry point(s): twolame_encode_buffer_float32" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::TempDir dir;
        kit::LogCapture log({ "Mp3Writer", "Mp2Writer" });
        // Only the table of the case's own format is loaded. The other stays default-constructed,
        // and the writer built on it is never opened.
        const LameApi lame = c.mp3 ? LameApi::load(c.library) : LameApi {};
        const TwoLameApi twolame = c.mp3 ? TwoLameApi {} : TwoLameApi::load(c.library);
        const bool available = c.mp3 ? lame.available : twolame.available;
        const std::string error = c.mp3 ? lame.error : twolame.error;
        EXPECT_FALSE(available);
        if (c.error.empty()) {
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(error.rfind(c.library + " could not be loaded (", 0), 0u) << error;
            EXPECT_NE(error.find(c.library + ": cannot open shared object file"), std::string::npos) << "the loader's text: " << error;
            EXPECT_NE(error.find(std::string("); ") + (c.mp3 ? "MP3" : "MP2") + " recording is unavailable"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }

        const std::string word = c.mp3 ? "MP3" : "MP2";
        // The second attempt shows that the reason stays available after the first failure. Each
        // attempt has its own path, so the log count of 1 below is per open.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const std::string path = dir.file("2026-03-01/10-00-0" + std::to_string(attempt) + "." + (c.mp3 ? "mp3" : "mp2"));
            Mp3Writer mp3(lame);
            Mp2Writer mp2(twolame);
            // The cast gives both branches the common base type; two different writer classes
            // could not be mixed in one conditional expression.
            EncodingWriter& writer = c.mp3 ? static_cast<EncodingWriter&>(mp3) : mp2;
            EXPECT_FALSE(writer.open(path, 2, 48000, 0, 128));
            EXPECT_EQ(writer.lastError(), "Cannot record " + path + " as " + word + ": " + error);
            EXPECT_FALSE(writer.isOpen());
            const float block[2] = { 0.1f, 0.2f };
            EXPECT_FALSE(writer.write(block, 2));
            EXPECT_EQ(log.count("Cannot record " + path + " as " + word + ": ", Poco::Message::PRIO_ERROR), 1u);
        }
        // This must come before the WAV check, which creates files in the same folder.
        EXPECT_TRUE(dir.list().empty()) << "not even the date folder";
        EXPECT_EQ(log.count("libmp3lame loaded") + log.count("twolame loaded"), 0u);
        expectWavStillRecords(dir);
    }
}

TEST(EncoderLibraryIT, ALibraryWithoutTheVersionEntryPointStillRecords)
{
    kit::TempDir dir;
    kit::LogCapture log({ "Mp3Writer" });
    const LameApi lame = LameApi::load(stub("lame_without_version"));
    EXPECT_TRUE(lame.available);
    EXPECT_EQ(lame.error, "");
    // The table counts as available although this pointer is null, so it has to be tested before a
    // call.
    EXPECT_EQ(lame.get_lame_version, nullptr);
    EXPECT_EQ(log.count("libmp3lame loaded, version unknown", Poco::Message::PRIO_INFORMATION), 1u);

    Mp3Writer writer(lame);
    const std::string path = dir.file("a.mp3");
    ASSERT_TRUE(writer.open(path, 1, 44100, 0, 128)) << writer.lastError();
    const float block[4] = { 0.1f, 0.2f, 0.3f, 0.4f };
    EXPECT_TRUE(writer.write(block, 4));
    // The count follows the samples accepted, not the bytes encoded: 4 mono samples count as 4
    // even though the stub returns no data.
    EXPECT_EQ(writer.samplesWritten(), 4u);
    writer.close();
    // The stub encodes to no byte at all: a file without audio is not left behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST(EncoderLibraryIT, TheProcessWideTablesAreLoadedOnceFromTheSystemLibraries)
{
    const LameApi& lame = LameApi::instance();
    EXPECT_EQ(&lame, &LameApi::instance());
    EXPECT_TRUE(lame.available) << lame.error;
    EXPECT_EQ(lame.error, "");
    // Fatal on failure, because the next line calls through the pointer.
    ASSERT_NE(lame.get_lame_version, nullptr);
    EXPECT_STRNE(lame.get_lame_version(), "");

    const TwoLameApi& twolame = TwoLameApi::instance();
    EXPECT_EQ(&twolame, &TwoLameApi::instance());
    EXPECT_TRUE(twolame.available) << twolame.error;
    EXPECT_EQ(twolame.error, "");
    EXPECT_NE(twolame.twolame_get_version_name, nullptr);
}

} // namespace
