// Build tool: turns a folder of web files (the web UI's build output) into the C++ source of
// the embedded-file table. Each file becomes one entry named by its path below the folder;
// its content is gzip-compressed (level 9, no name, no time stamp, so the same files always
// give the same bytes) and scrambled. Files under assets/ carry content hashes in their
// names and are marked immutable. Also writes a manifest (request path, tab, source file)
// for the tests.
//
// Usage: EmbedGenerator <folder> <output.cpp> <manifest.txt>
#include "remote/AssetScrambleTable.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kContentTypes = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".wasm", "application/wasm"},
};

struct Entry {
    std::string requestPath;
    fs::path source;
    std::string contentType;
    bool immutable = false;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string gzip(const std::string& data)
{
    z_stream z {};
    // 15 + 16: a gzip wrapper; zlib writes a header without name and with time stamp 0.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

std::vector<Entry> collect(const fs::path& folder)
{
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file())
            continue;
        const fs::path relative = fs::relative(item.path(), folder);
        if (relative.filename().string().front() == '.')
            continue;
        const auto type = kContentTypes.find(relative.extension().string());
        if (type == kContentTypes.end())
            throw std::runtime_error("no content type known for " + relative.string()
                                     + " (add its extension to the embedding tool)");
        Entry entry;
        entry.requestPath = "/" + relative.generic_string();
        entry.source = fs::absolute(item.path());
        entry.contentType = type->second;
        entry.immutable = entry.requestPath.rfind("/assets/", 0) == 0;
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.requestPath < b.requestPath; });
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.requestPath == "/index.html"; }))
        throw std::runtime_error(folder.string() + " has no index.html: every unknown path falls back to it");
    return entries;
}

std::string cString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void writeArray(std::ostream& out, const std::string& name, const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    out << "const unsigned char " << name << "[] =";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 32 == 0)
            out << (i ? "\"\n    \"" : "\n    \"");
        const auto b = static_cast<unsigned char>(bytes[i]);
        out << "\\x" << hex[b >> 4] << hex[b & 0xf];
    }
    out << (bytes.empty() ? " \"\";\n" : "\";\n");
}

void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <folder> <output.cpp> <manifest.txt>\n";
        return 2;
    }
    try {
        const std::vector<Entry> entries = collect(argv[1]);
        std::ostringstream source;
        std::ostringstream manifest;
        source << "// Generated by the build from the web UI's files; do not edit.\n"
                  "#include \"remote/EmbeddedFiles.h\"\n\nnamespace {\n\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string packed = gzip(readFile(entries[i].source));
            std::string scrambled(packed.size(), '\0');
            scrambleAsset(reinterpret_cast<const unsigned char*>(packed.data()),
                          reinterpret_cast<unsigned char*>(scrambled.data()), packed.size());
            source << "// " << entries[i].requestPath << "\n";
            writeArray(source, "file" + std::to_string(i), scrambled);
            source << "constexpr std::size_t file" << i << "Size = " << scrambled.size() << ";\n\n";
            manifest << entries[i].requestPath << '\t' << entries[i].source.string() << '\n';
        }
        source << "} // namespace\n\nconst EmbeddedFileEntry embeddedFileEntries[] = {\n";
        for (size_t i = 0; i < entries.size(); ++i)
            source << "    {" << cString(entries[i].requestPath) << ", {file" << i << ", file" << i << "Size, "
                   << cString(entries[i].contentType) << ", " << (entries[i].immutable ? "true" : "false")
                   << ", true}},\n";
        source << "};\n\nconst std::size_t embeddedFileEntryCount = " << entries.size() << ";\n";
        writeFile(argv[2], source.str());
        writeFile(argv[3], manifest.str());
    } catch (const std::exception& e) {
        std::cerr << "EmbedGenerator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
