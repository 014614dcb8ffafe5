// What both shells serve: the embedded page with its policy, byte ranges of admitted recordings,
// the scope's checks, and the web shell's checks of peers, hosts, origins and tokens.
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>

#include "shell/bridge.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/web_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using shell::ByteRange;

// Gives the value of the first header with exactly this name, or an empty string if there is none,
// so a match with a non-empty text also proves that the header is there.
std::string header(const shell::PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return {};
}

// The policy's form of a script's hash: 'sha256-<base64 of the digest>'.
std::string policy_hash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 turns the 32 bytes of the digest into 44 characters, and EVP_EncodeBlock adds a zero
  // that the returned length leaves out, so 64 bytes are enough.
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) + "'";
}

TEST(EmbeddedPage, TheTableHoldsExactlyThePagesFourBuiltFiles) {
  // The comparison covers order as well as names, and the expected list is sorted by path. When a
  // built file changes its name, both this list and the src or href check below have to follow.
  std::vector<std::string> paths;
  for (const auto& asset : shell::embedded_assets()) {
    paths.emplace_back(asset.path);
    EXPECT_EQ(shell::decompress(asset).size(), asset.size) << asset.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/index-BjtZ7yZT.js", "assets/index-K3Wf_1n5.css",
                                             "assets/quorvel-logo-C1VGX0Dn.png", "index.html"}));
  // The document names its script and style sheet by those paths and carries no inline script.
  const std::string index = shell::decompress(*shell::find_asset("index.html"));
  EXPECT_NE(index.find(R"(src="/assets/index-BjtZ7yZT.js")"), std::string::npos) << index;
  EXPECT_NE(index.find(R"(href="/assets/index-K3Wf_1n5.css")"), std::string::npos) << index;
  EXPECT_NE(index.find(R"(<div id="root"></div>)"), std::string::npos) << index;
  EXPECT_NE(index.find(R"(lang="zh-CN")"), std::string::npos) << index;
  // Looks for src between each "<script" and the ">" that closes the tag. An inline script would
  // have none, and the policy would block it, since the one inline script it allows is the startup
  // script.
  for (std::size_t at = index.find("<script"); at != std::string::npos; at = index.find("<script", at + 1))
    EXPECT_NE(index.substr(at, index.find('>', at) - at).find(" src="), std::string::npos) << index.substr(at, 80);
}

TEST(EmbeddedPage, ThePolicyAllowsTheShellsStartupScriptByItsHash) {
  const std::string_view script = shell::startup_script();
  EXPECT_NE(script.find("__quorvelTakeEvents"), std::string_view::npos);
  // The hash is computed again from the script's text. A browser runs an inline script only if its
  // hash matches exactly, so any edit to the script, even of a space, needs a new hash.
  EXPECT_EQ(shell::startup_script_hash(), policy_hash(script));
  // Eight characters of 'sha256- with the opening quote, 44 of Base64 and the closing quote make
  // 53.
  EXPECT_EQ(shell::startup_script_hash().size(), 53u);  // with its quotes
  // The first argument goes into both img-src and media-src; the second is the whole value of
  // connect-src.
  const std::string csp = shell::content_security_policy("asset:", "'none'");
  EXPECT_EQ(csp, "default-src 'self'; img-src 'self' asset: data:; media-src asset:; script-src 'self' " +
                     std::string(shell::startup_script_hash()) +
                     "; style-src 'self' 'unsafe-inline'; connect-src 'none'");
}

TEST(EmbeddedPage, TheIndexIsServedWithThePolicy) {
  const std::string csp = shell::content_security_policy("asset:", "'none'");
  const auto index = shell::page_response("/", csp);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime, "text/html; charset=utf-8");
  EXPECT_EQ(header(index, "Content-Security-Policy"), csp);
  EXPECT_EQ(header(index, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  // The query and the fragment are dropped before the lookup, and the root path stands for
  // index.html.
  EXPECT_EQ(shell::page_response("/index.html?x=1#top", csp).body, index.body);
}

TEST(EmbeddedPage, PathsOutsideTheTableAreNotFound) {
  // Paths must match a table entry as written. "/assets/../index.html" would lead to a served page
  // if ".." were resolved, and it is still not found; "/assets" is just the start of other
  // entries.
  for (const char* path : {"/missing.js", "/../index.html", "/assets/../index.html", "/assets", "//etc/passwd"})
    EXPECT_EQ(shell::page_response(path, "").status, 404) << path;
}

// An empty range means that the request cannot be met, which the recording scope answers with 416.
// A range with partial false means the whole file, as if no range had been asked for.
struct RangeCase {
  std::string_view header;
  std::uint64_t size;
  std::optional<ByteRange> range;
};

TEST(ByteRanges, SingleRangesAreHonouredAndOthersServeTheWholeFile) {
  // first and last are both inclusive, so the last 30 of 100 bytes are 70 to 99. Keep two outcomes
  // apart: a well-formed range that selects nothing gives no value, while one that is malformed,
  // reversed or in another unit is ignored and the whole file is served.
  const RangeCase cases[] = {
      {"", 100, ByteRange{0, 99, false}},
      {"bytes=0-", 100, ByteRange{0, 99, true}},
      {"bytes=10-19", 100, ByteRange{10, 19, true}},
      {"bytes=90-200", 100, ByteRange{90, 99, true}},  // the end is cut to the file
      {"bytes=-30", 100, ByteRange{70, 99, true}},
      {"bytes=-300", 100, ByteRange{0, 99, true}},
      {"bytes=100-", 100, std::nullopt},  // starts past the end
      {"bytes=-0", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, ByteRange{0, 99, false}},  // several ranges: the whole file
      {"items=0-1", 100, ByteRange{0, 99, false}},
      {"bytes=20-10", 100, ByteRange{0, 99, false}},
      {"bytes=x-", 100, ByteRange{0, 99, false}},
  };
  for (const auto& c : cases) {
    const auto range = shell::byte_range(c.header, c.size);
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.header;
    if (!range) continue;
    EXPECT_EQ(range->first, c.range->first) << c.header;
    EXPECT_EQ(range->last, c.range->last) << c.header;
    EXPECT_EQ(range->partial, c.range->partial) << c.header;
  }
}

TEST(PercentDecoding, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(shell::percent_decode("%2Fhome%2Fa%20b.wav"), "/home/a b.wav");
  EXPECT_EQ(shell::percent_decode("/plain"), "/plain");
  EXPECT_EQ(shell::percent_decode("%2"), std::nullopt);
  EXPECT_EQ(shell::percent_decode("%zz"), std::nullopt);
  // The escape is well formed, but a zero byte would end the path early in system calls that take
  // C strings, so it is refused.
  EXPECT_EQ(shell::percent_decode("a%00b"), std::nullopt);
}

// Sets up one real recording, a link that leads out of the folder, a directory with a recording's
// name and a file outside, so that most refusals concern something that does exist.
class Recordings : public ::testing::Test {
 protected:
  Recordings() {
    fs::create_directories(folder);
    // Two halves of different letters let a test tell from the body which end was read. The
    // unnamed stream closes at the end of the statement, so all 20000 bytes are written before the
    // scope looks at the file.
    std::ofstream(folder / "rec.wav") << std::string(10000, 'a') + std::string(10000, 'b');
    std::ofstream(scratch.path() / "outside.wav") << "secret";
    fs::create_symlink(scratch.path() / "outside.wav", folder / "link.wav");
    fs::create_directories(folder / "dir.wav");
  }
  // Escapes the slashes alone, so the whole path travels as one segment. This relies on a path
  // without percent signs, which decoding would take for escapes.
  std::string encoded(const fs::path& path) const {
    std::string out;
    for (const char c : path.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }

  TempDir scratch;
  fs::path folder = scratch.path() / "history-audio";
  // Depends on the two members above it, so their order matters. It is built before the
  // constructor's body creates the folder. The chunk limit of 8192 is below the recording's 20000
  // bytes, so a full request has to be split.
  shell::RecordingScope scope{folder, shell::RecordingLimits{.max_chunk = 8192}};
};

TEST_F(Recordings, OnlyRegularFilesDirectlyInsideTheFolderAreAdmitted) {
  EXPECT_TRUE(scope.allow_file(folder / "rec.wav"));
  // Each refusal has its own cause: a link leading outside, a directory, no such file, another
  // folder, a way out through "..", and a relative path.
  EXPECT_FALSE(scope.allow_file(folder / "link.wav"));
  EXPECT_FALSE(scope.allow_file(folder / "dir.wav"));
  EXPECT_FALSE(scope.allow_file(folder / "missing.wav"));
  EXPECT_FALSE(scope.allow_file(scratch.path() / "outside.wav"));
  EXPECT_FALSE(scope.allow_file(folder / ".." / "outside.wav"));
  EXPECT_FALSE(scope.allow_file(fs::path("history-audio") / "rec.wav"));
}

TEST_F(Recordings, AnAdmittedFileIsServedInRangesAndNothingElseIs) {
  // Admission comes first. The file outside was not admitted, and serving it below gives 404
  // although it exists.
  ASSERT_TRUE(scope.allow_file(folder / "rec.wav"));
  const auto whole = scope.serve(encoded(folder / "rec.wav"), "");
  EXPECT_EQ(whole.status, 206);  // longer than one chunk: answered in part
  EXPECT_EQ(whole.body.size(), 8192u);
  EXPECT_EQ(header(whole, "Content-Range"), "bytes 0-8191/20000");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  // The last of 20000 bytes has index 19999, so this asks for two bytes; starting at 20000 is one
  // past the end and gives 416.
  const auto tail = scope.serve(encoded(folder / "rec.wav"), "bytes=19998-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "bb");
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 19998-19999/20000");
  EXPECT_EQ(scope.serve(encoded(folder / "rec.wav"), "bytes=20000-").status, 416);
  EXPECT_EQ(scope.serve(encoded(scratch.path() / "outside.wav"), "").status, 404);

  // Swapped for a link after it was admitted: refused when served.
  fs::remove(folder / "rec.wav");
  // The path is the one admitted above, so remembering it is not enough: the file has to be
  // checked again each time it is served.
  fs::create_symlink(scratch.path() / "outside.wav", folder / "rec.wav");
  EXPECT_EQ(scope.serve(encoded(folder / "rec.wav"), "").status, 404);
}

TEST_F(Recordings, EachKeptKindIsServedWithItsMediaType) {
  // The files hold the same text, so the media type comes from the extension. An unknown extension
  // gets the general binary type.
  const std::pair<const char*, const char*> kinds[] = {{"rec.wav", "audio/wav"},
                                                       {"copy.mp3", "audio/mpeg"},
                                                       {"copy.m4a", "audio/mp4"},
                                                       {"copy.aac", "audio/aac"},
                                                       {"copy.bin", "application/octet-stream"}};
  for (const auto& [name, mime] : kinds) {
    std::ofstream(folder / name) << "audio";
    ASSERT_TRUE(scope.allow_file(folder / name)) << name;
    EXPECT_EQ(scope.serve(encoded(folder / name), "").mime, mime) << name;
  }
}

TEST(WebShellChecks, OnlyLoopbackPeersOwnHostsOriginsAndTheExactTokenPass) {
  EXPECT_TRUE(shell::loopback_peer("127.0.0.1"));
  EXPECT_TRUE(shell::loopback_peer("127.3.2.1"));
  EXPECT_TRUE(shell::loopback_peer("::1"));
  EXPECT_TRUE(shell::loopback_peer("::ffff:127.0.0.1"));
  EXPECT_FALSE(shell::loopback_peer("192.168.1.4"));
  EXPECT_FALSE(shell::loopback_peer("::ffff:10.0.0.1"));
  EXPECT_FALSE(shell::loopback_peer("not an address"));

  // Both the name and the port have to match. A host without a port is refused too, because
  // browsers leave it out only when it is the default for the scheme.
  EXPECT_TRUE(shell::own_host("127.0.0.1:4100", 4100));
  EXPECT_TRUE(shell::own_host("localhost:4100", 4100));
  EXPECT_FALSE(shell::own_host("127.0.0.1:4101", 4100));
  EXPECT_FALSE(shell::own_host("evil.example:4100", 4100));  // a rebound name
  EXPECT_FALSE(shell::own_host("127.0.0.1", 4100));

  // An origin is compared with its scheme, so https on the right port fails. Browsers send "null"
  // for pages without an origin of their own, and that must not pass either.
  EXPECT_TRUE(shell::own_origin("http://127.0.0.1:4100", 4100));
  EXPECT_FALSE(shell::own_origin("https://127.0.0.1:4100", 4100));
  EXPECT_FALSE(shell::own_origin("http://evil.example", 4100));
  EXPECT_FALSE(shell::own_origin("null", 4100));
  EXPECT_FALSE(shell::own_origin("", 4100));

  const std::string token(64, 'a');
  EXPECT_TRUE(shell::token_matches(token, token));
  EXPECT_FALSE(shell::token_matches(std::string(63, 'a'), token));
  EXPECT_FALSE(shell::token_matches(std::string(63, 'a') + "b", token));
  // Equal but empty: a token that was not set must not count as a match.
  EXPECT_FALSE(shell::token_matches("", ""));
}

TEST(Opener, OnlyWebMailAndPhoneLinksOpen) {
  for (const char* url : {"https://example.com/help", "http://example.com", "mailto:a@example.com", "tel:+123"})
    EXPECT_TRUE(shell::opener_allows(url)) << url;
  for (const char* url : {"file:///etc/passwd", "/home/user", "javascript:alert(1)", "https:relative", "ftp://x",
                          "HTTPS://example.com", ""})
    EXPECT_FALSE(shell::opener_allows(url)) << url;
}

TEST(BridgeAnswers, AnswersAndEventsHaveTheirShapes) {
  // The flag decides whether the value goes under "ok" or "err", and the answer has just that one
  // key.
  EXPECT_EQ(json::write(shell::answer_json({true, 3})), R"({"ok":3})");
  EXPECT_EQ(json::write(shell::answer_json({false, "SESSION_BUSY"})), R"({"err":"SESSION_BUSY"})");
  // The guard in the script makes an event do nothing while the page has not defined
  // __quorvelEvent, instead of raising an error. A null payload is written as JSON null.
  EXPECT_EQ(shell::event_script("quorvel://local-data-changed", nullptr),
            R"(window.__quorvelEvent&&window.__quorvelEvent("quorvel://local-data-changed",null);)");
}

}  // namespace
}  // namespace quorvel::testing
