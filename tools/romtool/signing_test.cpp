// keygen, sign, pack --sign, verify --key and the trailer in info, diff and
// extract: which image verify takes with which keys and the one line it says
// otherwise, keys from romtool and from openssl alike, the files keygen
// never replaces, the trailer a re-sign replaces, and the signed image that
// pack --sign and extract's manifest give byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/imagebuilder/image_builder.h"
#include "tools/romtool/inspect.h"
#include "tools/romtool/testing/romtool_fixture.h"

namespace {

using namespace romtool_test;
// The program, not the namespace of its code.
using romtool_test::romtool;

constexpr size_t kTrailer = 92;

class SigningTest : public RomtoolTest {
protected:
    void SetUp() override {
        RomtoolTest::SetUp();
        unsigned_ = pack(manifest_text(true));
        unsigned_bytes_ = read_bytes(unsigned_);
        // One key of romtool's, one of openssl's.
        ASSERT_EQ(romtool({"keygen", kA}).exit_code(), 0);
        const harness::ProgramResult o = shell("openssl genpkey -algorithm ed25519 -out " + kB +
                                               " && openssl pkey -in " + kB + " -pubout -out " + kB + ".pub");
        ASSERT_EQ(o.exit_code(), 0) << o.output;
        id_a_ = key_id(kA + ".pub");
        id_b_ = key_id(kB + ".pub");
        ASSERT_EQ(id_a_.size(), 32u);
        ASSERT_NE(id_a_, id_b_);
    }

    // The key's identifier as info names the signer of an image it signs.
    std::string key_id(const std::string &pub) {
        // The first 16 bytes of SHA-512 of the raw key, the DER's last 32 bytes.
        const harness::ProgramResult r = shell("openssl pkey -pubin -in " + pub +
                                               " -outform DER | tail -c 32 | openssl dgst -sha512 -r | cut -c1-32");
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }

    // `image` signed by `key` into `out`.
    void sign(const std::string &image, const std::string &key, const std::string &out) {
        const harness::ProgramResult r = romtool({"sign", image, "--key", key, "-o", out});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
    }

    const std::string kA = kDir + "/a.key";
    const std::string kB = kDir + "/b.key";
    std::string unsigned_;
    Bytes unsigned_bytes_;
    std::string id_a_, id_b_;
};

// One image and the keys verify is given: the exit status and the line.
struct VerifyCase {
    const char *name;
    const char *signer;  // "a", "b" or nullptr: unsigned
    std::function<void(Bytes &image, const json &info)> change;
    std::vector<const char *> keys;
    int exit;
    const char *line;  // with <A> and <B> for the keys' identifiers
};

TEST_F(SigningTest, VerifyTakesOnlyAnImageSignedByOneOfTheKeys) {
    const auto untouched = [](Bytes &, const json &) {};
    const VerifyCase cases[] = {
        {"signed by romtool's key", "a", untouched, {"a"}, 0, "ok, signed by key <A>"},
        {"signed by openssl's key", "b", untouched, {"b"}, 0, "ok, signed by key <B>"},
        {"two keys, the second signed it", "a", untouched, {"b", "a"}, 0, "ok, signed by key <A>"},
        {"unsigned", nullptr, untouched, {"a"}, 1, "no signature trailer"},
        {"signed by another key", "a", untouched, {"b"}, 1, "signed by key <A>, not one of the given keys (<B>)"},
        {"a partition byte changed, every checksum made right",
         "a",
         [](Bytes &b, const json &j) {
             b[data_offset(j, 1) + 100] ^= 0x01;
             imagebuilder::fix_checksums(b);
         },
         {"a"},
         1,
         "the signature by key <A> does not match the image"},
        {"the signature changed",
         "a",
         [](Bytes &b, const json &) { b[b.size() - 1] ^= 0x80; },
         {"a"},
         1,
         "the signature by key <A> does not match the image"},
        {"the trailer cut to 6 bytes",
         "a",
         [](Bytes &b, const json &) { b.resize(b.size() - kTrailer + 6); },
         {"a"},
         1,
         "truncated signature trailer"},
        {"the trailer's length 40",
         "a",
         [](Bytes &b, const json &) { imagebuilder::put_word(b, b.size() - kTrailer + 8, 40); },
         {"a"},
         1,
         "truncated signature trailer"},
        {"the trailer's length past the file",
         "a",
         [](Bytes &b, const json &) { imagebuilder::put_word(b, b.size() - kTrailer + 8, 200); },
         {"a"},
         1,
         "longer than the file: its length field says 200 bytes, 92 bytes follow the image"},
        {"a structural fault first",
         "a",
         [](Bytes &b, const json &) { b[8] ^= 1; },
         {"a"},
         1,
         "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
    };
    const json layout = info(unsigned_);
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = kDir + "/case.rom";
        if (c.signer != nullptr) {
            sign(unsigned_, std::string(c.signer) == "a" ? kA : kB, image);
        } else {
            write_bytes(image, unsigned_bytes_);
        }
        Bytes bytes = read_bytes(image);
        c.change(bytes, layout);
        write_bytes(image, bytes);
        std::vector<std::string> args{"verify", image};
        for (const char *key : c.keys) {
            args.insert(args.end(), {"--key", (std::string(key) == "a" ? kA : kB) + ".pub"});
        }
        std::string line = c.line;
        for (const auto &[mark, id] : {std::pair<std::string, std::string>{"<A>", id_a_}, {"<B>", id_b_}}) {
            for (size_t at; (at = line.find(mark)) != std::string::npos;) {
                line.replace(at, mark.size(), id);
            }
        }
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), c.exit) << r.output;
        EXPECT_NE(r.output.find(image + ": "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
        // The reason is said once: a broken trailer's warning is not repeated.
        const size_t first = r.output.find(line);
        EXPECT_EQ(r.output.find(line, first + 1), std::string::npos) << r.output;

        args.push_back("--json");
        const harness::ProgramResult j = romtool(args);
        EXPECT_EQ(j.exit_code(), c.exit) << j.output;
        const json v = json::parse(j.output, nullptr, false);
        ASSERT_TRUE(v.is_object()) << j.output;
        EXPECT_EQ(v["ok"], c.exit == 0);
        EXPECT_EQ(v["signature"]["keys"].size(), c.keys.size());
        if (v["code"] == 0) {
            EXPECT_EQ(v["signature"]["ok"], c.exit == 0);
            EXPECT_EQ(v["signature"]["reason"].is_null(), c.exit == 0) << j.output;
        }
    }
    // The changed partition byte passes the structural check: only the
    // signature refuses it.
    sign(unsigned_, kA, kDir + "/tampered.rom");
    Bytes tampered = read_bytes(kDir + "/tampered.rom");
    tampered[data_offset(layout, 1) + 100] ^= 0x01;
    imagebuilder::fix_checksums(tampered);
    write_bytes(kDir + "/tampered.rom", tampered);
    EXPECT_EQ(romtool({"verify", kDir + "/tampered.rom"}).exit_code(), 0);
}

// A key file verify or sign cannot use: one line and exit 2, nothing written.
TEST_F(SigningTest, KeyFilesThatAreNotTheKeyAskedForAreRefused) {
    harness::write_file(kDir + "/text.pub", "not a key\n");
    ASSERT_EQ(shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + kDir +
                    "/ec.key 2>/dev/null && openssl pkey -in " + kDir + "/ec.key -pubout -out " + kDir + "/ec.pub")
                  .exit_code(),
              0);
    ASSERT_EQ(shell("openssl pkey -in " + kA + " -out " + kDir + "/enc.key -aes256 -passout pass:secret").exit_code(),
              0);
    const struct {
        std::string key;
        bool sign;  // else verify
        std::string line;
    } cases[] = {
        {kA, false, "a.key: a private key where a public key is asked for"},
        {kA + ".pub", true, "a.key.pub: a public key; signing needs the private key"},
        {kDir + "/text.pub", false, "text.pub: not a key: no PEM PUBLIC KEY in it"},
        {kDir + "/text.pub", true, "text.pub: not a key: no PEM PRIVATE KEY in it"},
        {kDir + "/missing.pub", false, "missing.pub: cannot be opened: No such file or directory"},
        {kDir + "/missing.key", true, "missing.key: cannot be opened: No such file or directory"},
        {kDir + "/ec.pub", false, "ec.pub: a key of type EC, not an Ed25519 key"},
        {kDir + "/ec.key", true, "ec.key: a key of type EC, not an Ed25519 key"},
        {kDir + "/enc.key", true, "enc.key: an encrypted private key"},
        {kDir, false, "romtool_test: not a regular file, so not a key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string out = kDir + "/out.rom";
        const harness::ProgramResult r = c.sign ? romtool({"sign", unsigned_, "--key", c.key, "-o", out})
                                                : romtool({"verify", unsigned_, "--key", c.key});
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_EQ(r.output.rfind("romtool: key ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
        if (c.sign) {
            const harness::ProgramResult p = romtool({"pack", kDir + "/manifest.toml", "-o", out, "--sign", c.key});
            EXPECT_EQ(p.exit_code(), 2) << p.output;
            EXPECT_NE(p.output.find(c.line), std::string::npos) << p.output;
            EXPECT_NE(::access(out.c_str(), F_OK), 0);
        }
    }
    EXPECT_EQ(read_bytes(unsigned_), unsigned_bytes_);
    // The preflight's device holds its own keys.
    const harness::ProgramResult r =
        romtool({"verify", "--device", kDir + "/device.toml", unsigned_, "--key", kA + ".pub"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_EQ(r.output,
              "romtool: verify: --key applies only without --device (the device's keys come with its "
              "description)\n");
}

TEST_F(SigningTest, KeygenWritesKeysOpensslReadsAndNeverReplacesAFile) {
    // romtool's key is openssl's PKCS#8, its .pub the public half.
    struct stat st;
    ASSERT_EQ(::stat(kA.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(harness::read_file(kA).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const harness::ProgramResult pub = shell("openssl pkey -in " + kA + " -pubout");
    ASSERT_EQ(pub.exit_code(), 0) << pub.output;
    EXPECT_EQ(pub.output, harness::read_file(kA + ".pub"));
    EXPECT_EQ(shell("openssl pkey -in " + kA + " -noout -text | grep -q ED25519").exit_code(), 0);

    // keygen's line names the key's identifier, the one trailers carry.
    const std::string key = kDir + "/new.key";
    harness::ProgramResult r = romtool({"keygen", key});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output,
              "wrote " + key + " (private, mode 0600) and " + key + ".pub: Ed25519 key " + key_id(key + ".pub") + "\n");

    // Refused, exit 2, and what was there is as it was.
    const std::string before = harness::read_file(kA);
    const std::string before_pub = harness::read_file(kA + ".pub");
    r = romtool({"keygen", kA});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_EQ(r.output, "romtool: keygen: " + kA + ": exists already; keygen never replaces a file\n");
    EXPECT_EQ(harness::read_file(kA), before);
    EXPECT_EQ(harness::read_file(kA + ".pub"), before_pub);

    // A link, dangling or not, is never written through.
    const std::string target = kDir + "/target";
    ASSERT_EQ(::symlink(target.c_str(), (kDir + "/link.key").c_str()), 0);
    r = romtool({"keygen", kDir + "/link.key"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_NE(r.output.find("link.key: exists already (a symbolic link)"), std::string::npos) << r.output;
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    EXPECT_NE(::lstat((kDir + "/link.key.pub").c_str(), &st), 0);

    // An existing KEY.pub stops it before the private key is written.
    harness::write_file(kDir + "/half.key.pub", "mine\n");
    r = romtool({"keygen", kDir + "/half.key"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_NE(r.output.find("half.key.pub: exists already"), std::string::npos) << r.output;
    EXPECT_NE(::lstat((kDir + "/half.key").c_str(), &st), 0);
    EXPECT_EQ(harness::read_file(kDir + "/half.key.pub"), "mine\n");

    // A folder that does not exist: romtool could not do its work.
    r = romtool({"keygen", kDir + "/no/such/k"});
    EXPECT_EQ(r.exit_code(), 3) << r.output;
}

// The trailer holds pure Ed25519 of exactly the image's bytes, as openssl
// checks it; re-signing in place replaces it.
TEST_F(SigningTest, SignInPlaceReplacesTheTrailerAndSignsTheImagesBytes) {
    const std::string image = kDir + "/signed.rom";
    write_bytes(image, unsigned_bytes_);
    harness::ProgramResult r = romtool({"sign", image, "--key", kA});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output, "signed " + image + " with key " + id_a_ + ": " +
                            std::to_string(unsigned_bytes_.size() + kTrailer) + " bytes, the image's " +
                            std::to_string(unsigned_bytes_.size()) + " and a 92-byte trailer\n");
    Bytes signed_bytes = read_bytes(image);
    ASSERT_EQ(signed_bytes.size(), unsigned_bytes_.size() + kTrailer);
    EXPECT_EQ(slice(signed_bytes, 0, unsigned_bytes_.size()), unsigned_bytes_);
    const Bytes trailer = slice(signed_bytes, unsigned_bytes_.size(), kTrailer);
    EXPECT_EQ(std::string(trailer.begin(), trailer.begin() + 4), "RSIG");
    write_bytes(kDir + "/sig.bin", slice(trailer, 28, 64));
    const harness::ProgramResult o = shell("openssl pkeyutl -verify -pubin -inkey " + kA + ".pub -rawin -in " +
                                           unsigned_ + " -sigfile " + kDir + "/sig.bin");
    EXPECT_EQ(o.exit_code(), 0) << o.output;

    // Signed in place through a link with the other key: the link is
    // replaced by the signed image, one trailer, the new one; its target,
    // never written through, is as it was.
    const Bytes target_before = read_bytes(image);
    ASSERT_EQ(::symlink(image.c_str(), (kDir + "/link.rom").c_str()), 0);
    r = romtool({"sign", kDir + "/link.rom", "--key", kB});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_NE(r.output.find("(replacing the trailer of key " + id_a_ + ")"), std::string::npos) << r.output;
    struct stat st;
    ASSERT_EQ(::lstat((kDir + "/link.rom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(image), target_before);
    signed_bytes = read_bytes(kDir + "/link.rom");
    ASSERT_EQ(signed_bytes.size(), unsigned_bytes_.size() + kTrailer);
    EXPECT_EQ(slice(signed_bytes, 0, unsigned_bytes_.size()), unsigned_bytes_);
    EXPECT_EQ(romtool({"verify", kDir + "/link.rom", "--key", kB + ".pub"}).exit_code(), 0);
    EXPECT_EQ(romtool({"verify", kDir + "/link.rom", "--key", kA + ".pub"}).exit_code(), 1);
    // Nothing left beside it: the new file was renamed into place.
    EXPECT_EQ(shell("ls -A " + kDir + " | grep -c romtool-").output, "0\n");

    // Bytes after an unsigned image are left out, with a warning.
    Bytes padded = unsigned_bytes_;
    padded.insert(padded.end(), {1, 2, 3, 4, 5});
    write_bytes(kDir + "/padded.rom", padded);
    r = romtool({"sign", kDir + "/padded.rom", "--key", kA});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_NE(r.output.find("warning: " + kDir + "/padded.rom: the 5 bytes after the image are left out"),
              std::string::npos)
        << r.output;
    sign(unsigned_, kA, kDir + "/plain-signed.rom");
    EXPECT_EQ(read_bytes(kDir + "/padded.rom"), read_bytes(kDir + "/plain-signed.rom"));
}

TEST_F(SigningTest, SignRefusesWhatIsNotAnImage) {
    const std::string junk = kDir + "/junk.rom";
    harness::write_file(junk, "abcdefgh");
    harness::ProgramResult r = romtool({"sign", junk, "--key", kA});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_NE(r.output.find("UPD_MSG_ARG_ADDR_ERR"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("; not signed"), std::string::npos) << r.output;
    EXPECT_EQ(harness::read_file(junk), "abcdefgh");

    r = romtool({"sign", kDir + "/missing.rom", "--key", kA});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    r = romtool({"sign", unsigned_, "--key", kA, "-o", kA});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_NE(r.output.find("names the key"), std::string::npos) << r.output;
    EXPECT_EQ(romtool({"keygen", kDir + "/c.key"}).exit_code(), 0);
    EXPECT_EQ(harness::read_file(kA).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

// pack --sign is pack and then sign, byte for byte, to a file and to a pipe;
// extract keeps the trailer and its manifest packs the same signed image.
TEST_F(SigningTest, PackSignAndExtractGiveTheSameSignedImage) {
    for (const std::string &key : {kA, kB}) {
        SCOPED_TRACE(key);
        sign(unsigned_, key, kDir + "/then-signed.rom");
        const Bytes expected = read_bytes(kDir + "/then-signed.rom");
        harness::ProgramResult r =
            romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/packed.rom", "--sign", key});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_NE(r.output.find(std::to_string(expected.size()) + " bytes"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(", signed by key " + (key == kA ? id_a_ : id_b_) + "\n"), std::string::npos)
            << r.output;
        EXPECT_EQ(read_bytes(kDir + "/packed.rom"), expected);
        r = shell(std::string(ROMTOOL_PROGRAM) + " pack " + kDir + "/manifest.toml -o - --sign " + key + " > " + kDir +
                  "/piped.rom");
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_EQ(read_bytes(kDir + "/piped.rom"), expected);

        const std::string parts = kDir + "/parts-" + (key == kA ? "a" : "b");
        r = romtool({"extract", kDir + "/packed.rom", "-o", parts});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_NE(r.output.find("manifest.toml packs back to the same image"), std::string::npos) << r.output;
        EXPECT_NE(harness::read_file(parts + "/manifest.toml").find("\n[signature]\ntrailer = \"signature.bin\""),
                  std::string::npos);
        EXPECT_EQ(read_bytes(parts + "/signature.bin"), slice(expected, expected.size() - kTrailer, kTrailer));
        r = romtool({"pack", parts + "/manifest.toml", "-o", kDir + "/again.rom"});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_EQ(read_bytes(kDir + "/again.rom"), expected);
        // info.json holds the trailer too.
        const json j = json::parse(harness::read_file(parts + "/info.json"), nullptr, false);
        EXPECT_EQ(j["signature"]["key_id"], key == kA ? id_a_ : id_b_);
    }
    // A [signature] file that holds no whole trailer is refused by pack.
    harness::write_file(kDir + "/bad-sig.bin", "RSIG");
    harness::write_file(kDir + "/with-bad.toml", manifest_text(true) + "\n[signature]\ntrailer = \"bad-sig.bin\"\n");
    const harness::ProgramResult r = romtool({"pack", kDir + "/with-bad.toml", "-o", kDir + "/x.rom"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_NE(r.output.find("signature.trailer: '" + kDir + "/bad-sig.bin' is no whole signature trailer"),
              std::string::npos)
        << r.output;
}

TEST_F(SigningTest, InfoAndDiffShowTheTrailer) {
    sign(unsigned_, kA, kDir + "/a.rom");
    sign(unsigned_, kB, kDir + "/b.rom");
    const json a = info(kDir + "/a.rom");
    EXPECT_EQ(a["signature"]["state"], "present");
    EXPECT_EQ(a["signature"]["key_id"], id_a_);
    EXPECT_EQ(a["signature"]["version"], 1);
    EXPECT_EQ(a["signature"]["length"], 92);
    EXPECT_EQ(a["signature"]["offset"], unsigned_bytes_.size());
    EXPECT_EQ(info(unsigned_)["signature"]["state"], "absent");
    harness::ProgramResult r = romtool({"info", kDir + "/a.rom"});
    EXPECT_NE(r.output.find("\nsignature: signed by key " + id_a_ + " (trailer version 1, 92 bytes at "),
              std::string::npos)
        << r.output;
    r = romtool({"info", unsigned_});
    EXPECT_NE(r.output.find("\nsignature: unsigned\n"), std::string::npos) << r.output;
    Bytes padded = unsigned_bytes_;
    padded.insert(padded.end(), {0, 0, 0, 0});
    write_bytes(kDir + "/padded.rom", padded);
    r = romtool({"info", kDir + "/padded.rom"});
    EXPECT_NE(r.output.find("\nsignature: unsigned (4 bytes after the image at 0x" +
                            romtool::hex(unsigned_bytes_.size()).substr(2) + ", which is no trailer)\n"),
              std::string::npos)
        << r.output;

    r = romtool({"diff", unsigned_, kDir + "/a.rom"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_EQ(r.output, "signature: unsigned -> signed by key " + id_a_ + "\n");
    r = romtool({"diff", kDir + "/a.rom", kDir + "/b.rom", "--json"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    const json d = json::parse(r.output, nullptr, false);
    ASSERT_EQ(d["changed"].size(), 1u) << r.output;
    EXPECT_EQ(d["changed"][0]["what"], "signature");
    EXPECT_EQ(d["changed"][0]["b"], "signed by key " + id_b_);
    // One key, the signature's bytes changed.
    Bytes changed = read_bytes(kDir + "/a.rom");
    changed.back() ^= 1;
    write_bytes(kDir + "/c.rom", changed);
    r = romtool({"diff", kDir + "/a.rom", kDir + "/c.rom"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_EQ(r.output.rfind("signature.signature: ", 0), 0u) << r.output;
    EXPECT_EQ(romtool({"diff", kDir + "/a.rom", kDir + "/a.rom"}).exit_code(), 0);
}

}  // namespace
