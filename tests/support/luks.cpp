// LUKS containers for the volume tests.
#include "support/luks.h"

#include <openssl/evp.h>

#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace testsupport {

namespace {

// Returns the rest of the line after the first match of name, less leading blanks, so a caller
// cuts the dump to the right section first. A missing label gives "", which std::stoull in
// luks_describe turns into an exception.
std::string dump_field(const std::string& dump, const std::string& name) {
  size_t at = dump.find(name);
  if (at == std::string::npos) return "";
  at += name.size();
  while (at < dump.size() && (dump[at] == ' ' || dump[at] == '\t')) ++at;
  return dump.substr(at, dump.find('\n', at) - at);
}

// Tokens that are not exactly two hex digits are dropped.
std::vector<uint8_t> hex_bytes(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte)
    if (byte.size() == 2 && isxdigit(byte[0]) && isxdigit(byte[1]))
      out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}

}  // namespace

LuksVolume luks_describe(const std::string& image, uint64_t offset, uint64_t bytes, const std::string& keyfile) {
  // cryptsetup reads a container inside a larger image through a loop device.
  std::string device = image;
  // Stays empty at offset 0, so only a loop device attached here is detached below.
  std::string loop;
  if (offset != 0) {
    RunResult r = run_program(
        "losetup", {"-f", "--show", "-o", std::to_string(offset), "--sizelimit", std::to_string(bytes), image});
    if (r.status != 0) throw std::runtime_error("losetup: " + r.err);
    device = loop = r.out.substr(0, r.out.find('\n'));
  }
  RunResult dump = run_program("cryptsetup", {"luksDump", device});
  RunResult keys = run_program("cryptsetup", {"luksDump", "-q", "--dump-volume-key", "--key-file", keyfile, device});
  // Detached before the statuses are checked, so a failed dump does not leave the loop device
  // attached.
  if (!loop.empty()) run_program("losetup", {"-d", loop});
  if (dump.status != 0 || keys.status != 0) throw std::runtime_error("luksDump failed: " + dump.err + keys.err);
  LuksVolume v;
  v.image = image;
  v.offset = offset;
  if (dump.out.find("Version:       \t1") != std::string::npos) {
    // LUKS1 prints this offset in 512-byte sectors, LUKS2 in bytes: 4096 here becomes 2097152.
    v.payload_offset = std::stoull(dump_field(dump.out, "Payload offset:")) * 512;
    // Joined into the form LUKS2 prints, e.g. "aes" and "xts-plain64" into "aes-xts-plain64", so
    // luks_crypt parses one notation.
    v.cipher = dump_field(dump.out, "Cipher name:") + "-" + dump_field(dump.out, "Cipher mode:");
  } else {
    size_t segments = dump.out.find("Data segments:");
    // From here the first match of each label belongs to the first data segment; without that
    // section substr throws.
    std::string rest = dump.out.substr(segments);
    v.payload_offset = std::stoull(dump_field(rest, "offset:"));
    v.cipher = dump_field(rest, "cipher:");
    v.sector_size = uint32_t(std::stoul(dump_field(rest, "sector:")));
  }
  std::string key_text = keys.out.substr(keys.out.find("MK dump:") + 8);
  // The key's hex lines end at the first blank line, or with the output.
  key_text = key_text.substr(0, key_text.find("\n\n") == std::string::npos ? key_text.size() : key_text.find("\n\n"));
  v.key = hex_bytes(key_text);
  v.payload_bytes = bytes - v.payload_offset;
  return v;
}

LuksVolume luks_format(const std::string& file, uint64_t bytes, const std::string& keyfile,
                       std::vector<std::string> options) {
  make_sparse_image(file, bytes);
  std::vector<std::string> args = {"luksFormat", "-q", "--key-file", keyfile};
  bool kdf_given = false;
  // A caller's own key derivation is noticed only as the separate argument "--pbkdf"; otherwise a
  // small fixed iteration count keeps formatting quick.
  for (const std::string& o : options) kdf_given = kdf_given || o == "--pbkdf";
  if (!kdf_given) options.insert(options.end(), {"--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000"});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file);
  RunResult r = run_program("cryptsetup", args);
  if (r.status != 0) throw std::runtime_error("luksFormat failed: " + r.out + r.err);
  return luks_describe(file, 0, bytes, keyfile);
}

// Sector numbers count from 0 at the start of bytes, so bytes must begin where the payload does,
// and its length must be a multiple of sector_size because each step transforms a whole unit in
// place.
std::string luks_crypt(const LuksVolume& v, const std::string& bytes, bool encrypt) {
  bool xts = v.cipher.find("-xts-") != std::string::npos;
  bool essiv = v.cipher.find("essiv:sha256") != std::string::npos;
  // "-plain64" does not end in "-plain", so it keeps the 64-bit sector number.
  bool plain32 = v.cipher.size() > 6 && v.cipher.compare(v.cipher.size() - 6, 6, "-plain") == 0;
  // An XTS key is two AES keys end to end, so 64 bytes mean AES-256.
  const EVP_CIPHER* cipher = xts ? (v.key.size() == 64 ? EVP_aes_256_xts() : EVP_aes_128_xts())
                                 : (v.key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc());
  std::vector<uint8_t> salt(32);
  // ESSIV encrypts the sector number under the SHA-256 of the volume key, whose 32 bytes fit
  // AES-256.
  if (essiv) EVP_Digest(v.key.data(), v.key.size(), salt.data(), nullptr, EVP_sha256(), nullptr);
  std::string out = bytes;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  // Set to encrypt even when the data is being decrypted, since both directions need the same IV.
  EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, salt.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  for (size_t at = 0; at < out.size(); at += v.sector_size) {
    // dm-crypt numbers 512-byte sectors in the IV, whatever the unit.
    uint64_t sector = at / 512;
    uint8_t iv[16] = {};
    // Little-endian, the rest zero: with 4096-byte units the second one is sector 8, so iv[0] is
    // 8.
    for (int i = 0; i < (plain32 ? 4 : 8); ++i) iv[i] = uint8_t(sector >> (8 * i));
    int n = 0;
    if (essiv) EVP_EncryptUpdate(ecb, iv, &n, iv, 16);
    // Started afresh for each unit, so no chaining carries over from the one before.
    EVP_CipherInit_ex(ctx, cipher, nullptr, v.key.data(), iv, encrypt ? 1 : 0);
    // With padding on, CBC decryption would hold back the last block for a final call that is
    // never made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    if (EVP_CipherUpdate(ctx, p, &n, p, int(v.sector_size)) != 1) throw std::runtime_error("cipher failed");
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_CTX_free(ecb);
  return out;
}

std::string luks_read(const LuksVolume& v) {
  std::vector<uint8_t> raw = read_bytes(v.image, v.offset + v.payload_offset, size_t(v.payload_bytes));
  return luks_crypt(v, std::string(raw.begin(), raw.end()), false);
}

// Writes from the start of the payload; a plain shorter than the payload leaves the rest of it as
// it was.
void luks_write(const LuksVolume& v, const std::string& plain) {
  std::string cipher = luks_crypt(v, plain, true);
  write_bytes(v.image, v.offset + v.payload_offset, std::vector<uint8_t>(cipher.begin(), cipher.end()));
}

}  // namespace testsupport
