// sample_install: builds a small game install and everything a patch run of it needs, the same
// bytes on every run (the pak key, given in CV_PAK_KEY, only changes how the paks are sealed).
//
//   sample_install make OUT --client FILE --seed URL [--seed URL ...] [options]
//   sample_install check OUT INSTALL   the result check of a finished run (exit 0 when it holds)
//   sample_install stamp FILE          prints the revision stamp of a program
//
// make writes below OUT:
//   trees/<R>, trees/<R+1>, trees/<R+2>   the game files of the three revisions (nested folders,
//                                         0 bytes to a few units; files added, changed twice,
//                                         emptied and deleted), bin32/Lumenfield.exe stamped
//   install/game_pak                      the master pak of revision R
//   install/bin32/Lumenfield.exe          the client FILE stamped R (the caller adds the patcher; no
//                                         bin64 folder, whatever --bin64 says)
//   install/patch.g                       the patcher's configuration (page, key, DHT/LSD off)
//   trees/<R..R+2>/bin64/Lumenfield.exe   with --bin64 only: the 64-bit client, stamped as bin32's,
//                                         carried by every delta and the full pak, and
//                                         use_64binaries on in patch.g
//   content/<R>to<R+1>_pak                the delta R -> R+1: a pak with deleted.txt
//   content/<R+1>to<R+2>/..._pak_cNN      the delta R+1 -> R+2: a CompressZ stream in chunks
//   content/<R+2>to<R+2>_pak              the full pak, for a client without a revision
//   service/services.txt, patches/*.txt   the patch service's answers
//   service/patch/*.torrent               the patch-info files: torrents with a web seed per URL
//   content/page/                         the page (--page DIR copied)
//
// With --disc the install is a first install from disc strips instead: no game_pak and no client,
// but the full pak (revision R+2) as a CompressZ stream cut into strips of --chunk-kib KiB,
// install/<R+2>to<R+2>_pak_cNN, and install/manifest.g naming them (all on disc 0).
//
// Options: --revision R (100), --unit-kib U (1024: the size unit of the changing files),
// --bulk-mib N (0: unchanging bulk files added to every tree), --piece-kib P (64),
// --chunk-kib C (1024: CompressZ part size), --page DIR, --page-url URL, --auth IP:PORT,
// --license N (the service's accepted legal version), --no-full, --disc, --bin64.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "patcher/fs/compress_z.h"
#include "platform/system/section_reader.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string out;
  std::string client;
  std::vector<std::string> seeds;
  int64_t revision = 100;
  int64_t unit = 1024 * 1024;
  int64_t bulk = 0;
  int pieceSize = 64 * 1024;
  int64_t chunkSize = 1024 * 1024;
  std::string page;
  std::string pageUrl = "http://127.0.0.1:8081/page/index.html";
  std::string authIp = "127.0.0.1";
  int authPort = 7100;
  int license = 3;
  bool full = true;
  bool disc = false;
  bool bin64 = false;
};

// The client folders of the sample: bin32 always, bin64 with --bin64. The game's client has the
// same name in each; the pak tool stores it in lower case, as it stores every name.
std::vector<std::string> ClientFolders(const Options& o) {
  std::vector<std::string> folders = {"bin32"};
  if (o.bin64) folders.push_back("bin64");
  return folders;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sample_install: %s\n", what.c_str());
  std::exit(1);
}

// Bytes of a file's version: the same name and version always give the same bytes.
std::string Bytes(const std::string& name, int version, int64_t size) {
  uint64_t x = 1469598103934665603ull;
  for (char c : name) x = (x ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  x ^= static_cast<uint64_t>(version) * 0x9E3779B97F4A7C15ull;
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int k = 0; k < 8 && i + k < size; ++k) s[static_cast<size_t>(i + k)] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

std::string Text(const std::string& name, int version, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += name + " revision " + std::to_string(version) + " line " + std::to_string(i) + "\n";
  return s;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Die("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes the stamp into the ".corvane" section of an ELF copy.
void StampElf(const fs::path& path, int64_t stamp) {
  std::string image = ReadFile(path);
  if (image.size() < sizeof(Elf64_Ehdr)) Die("not an ELF program: " + path.string());
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  auto section = [&](int i) {
    Elf64_Shdr sh;
    size_t at = eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize;
    if (at + sizeof sh > image.size()) Die("bad section table: " + path.string());
    std::memcpy(&sh, image.data() + at, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = section(eh.e_shstrndx);
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    const char* name = image.data() + names.sh_offset + sh.sh_name;
    if (std::strcmp(name, ".corvane") != 0) continue;
    if (sh.sh_size < 8 || sh.sh_offset + 8 > image.size()) Die("short .corvane section: " + path.string());
    for (int k = 0; k < 8; ++k) image[sh.sh_offset + k] = static_cast<char>(static_cast<uint64_t>(stamp) >> (8 * k));
    WriteFile(path, image);
    fs::permissions(path, fs::perms(0755));
    return;
  }
  Die("no .corvane section in " + path.string());
}

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) Die("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string PakTool() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "pak").string();
}

void MakePak(const fs::path& pak, const fs::path& dir) {
  fs::remove(pak);
  fs::create_directories(pak.parent_path());
  if (Run({PakTool(), "create", pak.string(), dir.string()}) != 0) Die("pak create failed for " + pak.string());
}

// One file of the game: its name and, per revision step (0, 1, 2), its version and size; a
// negative size means absent at that step.
struct GameFile {
  std::string name;
  int64_t size[3];
  int version[3];
  bool text;
};

std::vector<GameFile> GameFiles(const Options& o) {
  const int64_t u = o.unit;
  std::vector<GameFile> files = {
      // changed twice
      {"data/levels/harbor/terrain.dat", {3 * u, 3 * u + 4096, 3 * u - 4096}, {0, 1, 2}, false},
      {"data/levels/harbor/objects.xml", {20000, 20000, 20000}, {0, 0, 0}, true},
      {"data/levels/forest/terrain.dat", {2 * u, 2 * u, 2 * u}, {0, 0, 0}, false},
      // changed once, late
      {"data/textures/stone.dds", {u, u, u}, {0, 0, 2}, false},
      // deleted in the first delta, deleted late
      {"data/textures/wood.dds", {u / 2, -1, -1}, {0, 0, 0}, false},
      {"data/old/legacy.pak", {u / 4, u / 4, -1}, {0, 0, 0}, false},
      {"data/sounds/ambient/wind.ogg", {u / 3, u / 3, u / 3}, {0, 0, 0}, false},
      // emptied
      {"config/motd.txt", {3000, 0, 0}, {0, 1, 1}, true},
      {"config/empty.cfg", {0, 0, 0}, {0, 0, 0}, true},
      {"shaders/cache/a/b/c/deep.bin", {100000, 100000, 100000}, {0, 0, 0}, false},
      // added, then changed
      {"data/levels/canyon/terrain.dat", {-1, 2 * u, 2 * u}, {0, 1, 2}, false},
      {"data/textures/metal.dds", {-1, u / 2, u / 2}, {0, 1, 1}, false},
      {"data/sounds/music/theme.ogg", {-1, -1, u}, {0, 0, 2}, false},
  };
  // Unchanging bulk, so a larger sample costs no larger patches.
  int64_t bulk = o.bulk;
  for (int i = 0; bulk > 0; ++i) {
    int64_t size = std::min<int64_t>(bulk, 64ll << 20);
    std::string name = "data/bulk/part" + std::to_string(i) + ".dat";
    files.push_back({name, {size, size, size}, {0, 0, 0}, false});
    bulk -= size;
  }
  return files;
}

std::string Contents(const GameFile& f, int step) {
  int64_t size = f.size[step];
  if (f.text) {
    std::string t = Text(f.name, f.version[step], static_cast<int>(size / 40 + 1));
    return t.substr(0, static_cast<size_t>(size));
  }
  return Bytes(f.name, f.version[step], size);
}

// The delete list of the delta into step (empty for step 0 or a delta that deletes nothing).
std::string DeleteList(const std::vector<GameFile>& files, int step) {
  std::string deleted;
  for (const GameFile& f : files) {
    if (step > 0 && f.size[step - 1] >= 0 && f.size[step] < 0) deleted += f.name + "\n";
  }
  return deleted;
}

// The game files of a revision as the master pak holds them once patched to it: a delta's delete
// list is copied into the master with the delta's other files, so the last one stays there.
void WriteTree(const Options& o, const std::vector<GameFile>& files, int step, const fs::path& root) {
  fs::remove_all(root);
  for (const GameFile& f : files) {
    if (f.size[step] < 0) continue;
    // A file the step before holds unchanged is linked, so a large sample costs its size once.
    fs::path before = root.parent_path() / std::to_string(o.revision + step - 1) / f.name;
    if (step > 0 && f.size[step - 1] == f.size[step] && f.version[step - 1] == f.version[step] && fs::exists(before)) {
      fs::create_directories((root / f.name).parent_path());
      fs::create_hard_link(before, root / f.name);
    } else {
      WriteFile(root / f.name, Contents(f, step));
    }
  }
  std::string deleted;
  for (int s = step; s > 0 && deleted.empty(); --s) deleted = DeleteList(files, s);
  if (!deleted.empty()) WriteFile(root / "deleted.txt", deleted);
  for (const std::string& folder : ClientFolders(o)) {
    fs::path client = root / folder / "Lumenfield.exe";
    fs::create_directories(client.parent_path());
    fs::copy_file(o.client, client, fs::copy_options::overwrite_existing);
    StampElf(client, o.revision + step);
  }
}

// The delta from step a to step b: the files that are new or changed (the client always), and
// deleted.txt naming the files gone.
void WriteDelta(const Options& o, const std::vector<GameFile>& files, int a, const fs::path& trees, const fs::path& root) {
  fs::remove_all(root);
  const std::string deleted = DeleteList(files, a + 1);
  for (const GameFile& f : files) {
    bool before = f.size[a] >= 0, after = f.size[a + 1] >= 0;
    if (after && (!before || f.size[a] != f.size[a + 1] || f.version[a] != f.version[a + 1]))
      WriteFile(root / f.name, Contents(f, a + 1));
  }
  for (const std::string& folder : ClientFolders(o)) {
    fs::path client = root / folder / "Lumenfield.exe";
    fs::create_directories(client.parent_path());
    fs::copy_file(trees / std::to_string(o.revision + a + 1) / folder / "Lumenfield.exe", client,
                  fs::copy_options::overwrite_existing);
  }
  if (!deleted.empty()) WriteFile(root / "deleted.txt", deleted);
}

// A torrent of the files below content/<name> (a folder) or the file content/<name>.
std::string MakeTorrent(const Options& o, const fs::path& content, const std::string& name) {
  libtorrent::file_storage storage;
  fs::path top = content / name;
  if (fs::is_directory(top)) {
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(top)) parts.push_back(e.path());
    std::sort(parts.begin(), parts.end());
    for (const fs::path& p : parts) storage.add_file(name + "/" + p.filename().string(), fs::file_size(p));
  } else {
    storage.add_file(name, static_cast<std::int64_t>(fs::file_size(top)));
  }
  libtorrent::create_torrent ct(storage, o.pieceSize, libtorrent::create_torrent::v1_only);
  for (const std::string& seed : o.seeds) ct.add_url_seed(seed);
  ct.set_creator("sample_install");
  libtorrent::error_code ec;
  libtorrent::set_piece_hashes(ct, content.string(), ec);
  if (ec) Die("hashing " + name + ": " + ec.message());
  std::vector<char> bytes;
  libtorrent::bencode(std::back_inserter(bytes), ct.generate());
  return std::string(bytes.begin(), bytes.end());
}

std::string PatchConfigText(const Options& o, const std::string& key) {
  std::ostringstream s;
  s << "webview\n    name " << o.pageUrl << "\n"
    << "webLauncher\n    url0 " << o.pageUrl.substr(0, o.pageUrl.rfind('/') + 1) << "channel.html\n"
    << "dht_port 6991\nuse_dht false\nuse_lsd false\n"
    << "# 0: torrent with web seeds\ndownload_method 0\ntest_mode 0\nuse_64binaries " << (o.bin64 ? "true" : "false") << "\n"
    << "pak_key " << key << "\n";
  return s.str();
}

// The full pak as a disc's strips in the install root, with the manifest that names them; returns
// how many strips.
int WriteDiscStrips(const Options& o, const fs::path& pak, const fs::path& install, const std::string& full) {
  const std::string base = (install / (full + "_pak_c")).string();
  if (!CompressZFile(pak.c_str(), base.c_str(), 6, o.chunkSize)) Die("CompressZ failed for the disc's strips");
  std::vector<fs::path> strips;
  for (const auto& e : fs::directory_iterator(install)) {
    if (e.path().filename().string().rfind(full + "_pak_c", 0) == 0) strips.push_back(e.path());
  }
  std::sort(strips.begin(), strips.end());
  std::string manifest = "revision " + std::to_string(o.revision + 2) + "\ncount " + std::to_string(strips.size()) +
                         "\ncatalog\n";
  for (size_t i = 0; i < strips.size(); ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "_pak_c%02zu", i);
    if (strips[i].filename().string() != full + expected) Die("unexpected strip name " + strips[i].string());
    manifest += "    strip\n        id " + std::to_string(i) + "\n        media 0\n        length " +
                std::to_string(fs::file_size(strips[i])) + "\n";
  }
  WriteFile(install / "manifest.g", manifest);
  return static_cast<int>(strips.size());
}

int Make(const Options& o) {
  const char* key = std::getenv("CV_PAK_KEY");
  if (key == nullptr || std::strlen(key) != 32) Die("CV_PAK_KEY must hold the archive key as 32 hex digits");
  if (o.client.empty() || o.seeds.empty()) Die("make needs --client and at least one --seed");
  const fs::path out = o.out;
  const fs::path trees = out / "trees", content = out / "content", service = out / "service", install = out / "install";
  for (const fs::path& p : {trees, content, service, install, out / "work"}) fs::remove_all(p);
  const std::vector<GameFile> files = GameFiles(o);
  const int64_t r = o.revision;
  for (int step = 0; step < 3; ++step) WriteTree(o, files, step, trees / std::to_string(r + step));

  const std::string p01 = std::to_string(r) + "to" + std::to_string(r + 1);
  const std::string p12 = std::to_string(r + 1) + "to" + std::to_string(r + 2);
  const std::string full = std::to_string(r + 2) + "to" + std::to_string(r + 2);

  // The install: the master pak of R and the client stamped R, or the disc's strips of the full
  // pak and nothing else. A 64-bit client is in the master only: it comes out of the first
  // extraction, as it does for a player who turns the 64-bit client on.
  fs::create_directories(install / "bin32");
  int strips = 0;
  if (o.disc) {
    MakePak(out / "work" / "disc_pak", trees / std::to_string(r + 2));
    strips = WriteDiscStrips(o, out / "work" / "disc_pak", install, full);
  } else {
    MakePak(install / "game_pak", trees / std::to_string(r));
    fs::copy_file(trees / std::to_string(r) / "bin32" / "Lumenfield.exe", install / "bin32" / "Lumenfield.exe");
  }
  WriteFile(install / "patch.g", PatchConfigText(o, key));

  // The patches.
  WriteDelta(o, files, 0, trees, out / "work" / "delta01");
  MakePak(content / (p01 + "_pak"), out / "work" / "delta01");
  WriteDelta(o, files, 1, trees, out / "work" / "delta12");
  MakePak(out / "work" / (p12 + "_pak"), out / "work" / "delta12");
  fs::create_directories(content / p12);
  std::string base = (content / p12 / (p12 + "_pak_c")).string();
  std::string plain = (out / "work" / (p12 + "_pak")).string();
  if (!CompressZFile(plain.c_str(), base.c_str(), 6, o.chunkSize)) Die("CompressZ failed for " + plain);
  if (o.full) MakePak(content / (full + "_pak"), trees / std::to_string(r + 2));
  fs::remove_all(out / "work");

  // The service: answers, patch lists by client revision, patch-info files, page.
  WriteFile(service / "services.txt", "state;true|auth_ip;" + o.authIp + "|auth_port;" + std::to_string(o.authPort) +
                                          "|patcher_update;false|check_result;true|license_version;" +
                                          std::to_string(o.license) + "|download_method;raster|ext;" + o.seeds[0] +
                                          "|");
  WriteFile(service / "drivers.txt", "");  // no driver is known to cause trouble
  auto entry = [](const std::string& name) { return name + ".torrent;/patch/" + name + ".torrent|"; };
  WriteFile(service / "patch" / (p01 + ".torrent"), MakeTorrent(o, content, p01 + "_pak"));
  WriteFile(service / "patch" / (p12 + ".torrent"), MakeTorrent(o, content, p12));
  WriteFile(service / "patches" / (std::to_string(r) + ".txt"), entry(p01) + entry(p12));
  WriteFile(service / "patches" / (std::to_string(r + 1) + ".txt"), entry(p12));
  WriteFile(service / "patches" / (std::to_string(r + 2) + ".txt"), "");
  WriteFile(service / "patches" / "default.txt", "");
  if (o.full) {
    WriteFile(service / "patch" / (full + ".torrent"), MakeTorrent(o, content, full + "_pak"));
    WriteFile(service / "patches" / "0.txt", entry(full));
  }
  if (!o.page.empty()) fs::copy(o.page, content / "page", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (o.disc) {
    std::printf("sample first install from %d disc strips of revision %lld with patches %s, %s%s in %s\n", strips,
                static_cast<long long>(r + 2), p01.c_str(), p12.c_str(), o.full ? (", " + full).c_str() : "",
                out.c_str());
  } else {
    std::printf("sample install of revision %lld with patches %s, %s%s in %s\n", static_cast<long long>(r),
                p01.c_str(), p12.c_str(), o.full ? (", " + full).c_str() : "", out.c_str());
  }
  return 0;
}

int64_t Stamp(const std::string& path) {
  int64_t value = 0;
  if (CvReadSectionStamp(path.c_str(), ".corvane", &value) != CV_SECTION_READ) return -1;
  return value;
}

// The result of a finished run: game_pak holds exactly the newest tree (record for record, MD5),
// each client carries the newest stamp and can be run, no patch piece is left.
int Check(const fs::path& out, const fs::path& install) {
  int64_t newest = 0;
  for (const auto& e : fs::directory_iterator(out / "trees")) newest = std::max<int64_t>(newest, std::stoll(e.path().filename()));
  int problems = 0;
  if (Run({PakTool(), "check", (install / "game_pak").string(), (out / "trees" / std::to_string(newest)).string()}) != 0) {
    std::printf("check: game_pak differs from revision %lld\n", static_cast<long long>(newest));
    ++problems;
  }
  // Every client the newest tree holds is where the start runs it: under that exact name (no twin
  // in other case), of the newest revision, runnable.
  for (const char* folder : {"bin32", "bin64"}) {
    const fs::path client = fs::path(folder) / "Lumenfield.exe";
    if (!fs::exists(out / "trees" / std::to_string(newest) / client)) continue;
    std::vector<std::string> names;
    if (fs::is_directory(install / folder)) {
      for (const auto& e : fs::directory_iterator(install / folder)) {
        if (strcasecmp(e.path().filename().c_str(), "Lumenfield.exe") == 0) names.push_back(e.path().filename());
      }
    }
    std::sort(names.begin(), names.end());
    const int64_t stamp = Stamp((install / client).string());
    struct stat st;
    const bool runnable = stat((install / client).c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
    if (names != std::vector<std::string>{"Lumenfield.exe"}) {
      std::string all;
      for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
      std::printf("check: %s holds %zu client(s) (%s), not Lumenfield.exe alone\n", folder, names.size(), all.c_str());
      ++problems;
    } else if (stamp != newest) {
      std::printf("check: %s is stamped %lld, not %lld\n", client.c_str(), static_cast<long long>(stamp),
                  static_cast<long long>(newest));
      ++problems;
    } else if (!runnable) {
      std::printf("check: %s can not be run (mode %o)\n", client.c_str(), static_cast<unsigned>(st.st_mode & 07777));
      ++problems;
    }
  }
  // The patcher makes an empty patch_data at every start; after a patch run no piece is left.
  if (fs::exists(install / "patch_data") && !fs::is_empty(install / "patch_data")) {
    std::printf("check: patch_data still holds pieces\n");
    ++problems;
  }
  // A disc install's strips (and what they were unpacked to) are removed once merged.
  std::vector<std::string> left;
  const std::regex stripName("[0-9]+to[0-9]+_pak.*");
  for (const auto& e : fs::directory_iterator(install)) {
    if (std::regex_match(e.path().filename().string(), stripName)) left.push_back(e.path().filename().string());
  }
  if (!left.empty()) {
    std::sort(left.begin(), left.end());
    std::printf("check: %zu strip file(s) left in the install root (%s ...)\n", left.size(), left.front().c_str());
    ++problems;
  }
  if (problems == 0) {
    std::printf("check: game_pak and client%s are revision %lld, no patch pieces left\n",
                fs::exists(out / "trees" / std::to_string(newest) / "bin64") ? "s (bin32, bin64)" : "",
                static_cast<long long>(newest));
  }
  return problems == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: sample_install make OUT --client FILE --seed URL [--seed URL ...] [options]\n"
               "       sample_install check OUT INSTALL\n"
               "       sample_install stamp FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  if (command == "stamp" && argc == 3) {
    std::printf("%lld\n", static_cast<long long>(Stamp(argv[2])));
    return 0;
  }
  if (command == "check" && argc == 4) return Check(argv[2], argv[3]);
  if (command != "make") return Usage();
  Options o;
  o.out = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--client") o.client = value();
    else if (a == "--seed") o.seeds.push_back(value());
    else if (a == "--revision") o.revision = std::stoll(value());
    else if (a == "--unit-kib") o.unit = std::stoll(value()) * 1024;
    else if (a == "--bulk-mib") o.bulk = std::stoll(value()) << 20;
    else if (a == "--piece-kib") o.pieceSize = std::stoi(value()) * 1024;
    else if (a == "--chunk-kib") o.chunkSize = std::stoll(value()) * 1024;
    else if (a == "--page") o.page = value();
    else if (a == "--page-url") o.pageUrl = value();
    else if (a == "--license") o.license = std::stoi(value());
    else if (a == "--no-full") o.full = false;
    else if (a == "--disc") o.disc = true;
    else if (a == "--bin64") o.bin64 = true;
    else if (a == "--auth") {
      std::string v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) Die("--auth needs IP:PORT");
      o.authIp = v.substr(0, colon);
      o.authPort = std::stoi(v.substr(colon + 1));
    } else {
      return Usage();
    }
  }
  return Make(o);
}
