// LUKS containers. The headers are decoded field by field (LUKS1's and the
// binary part of LUKS2's are big-endian), the LUKS2 JSON area is parsed by
// a JSON library with its size capped, and every key slot is tried as the
// format's reference tools try them: the passphrase through the slot's key
// derivation, the slot's area decrypted and merged by the anti-forensic
// splitter, the candidate checked against the digest. Cryptography comes from the
// system's cryptography and Argon2 libraries, never from here.
#include "volume/luks.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/pc.h"
#include "platform/read_stream.h"
#include "volume/secret.h"

namespace volume {

// The trailing parentheses zero the array, and af_merge depends on it: its running block has to
// start as zeros. The size starts equal to the capacity, so a fresh Secret can be filled at full
// length without a resize. A capacity of 0 still allocates one byte, which gives hold_secret a
// real address and a length of 1; the destructor repeats the same expression so that both calls
// name the same range.
Secret::Secret(size_t capacity)
    : bytes_(new uint8_t[capacity == 0 ? 1 : capacity]()), capacity_(capacity), size_(capacity) {
  pc::hold_secret(bytes_.get(), capacity_ == 0 ? 1 : capacity_);
}

// The bytes are wiped before the hold on them ends, and the array itself is freed only after this
// body has run. Wiping uses the capacity, not the current size, so bytes left beyond a smaller
// resize go too.
Secret::~Secret() {
  OPENSSL_cleanse(bytes_.get(), capacity_ == 0 ? 1 : capacity_);
  pc::release_secret(bytes_.get(), capacity_ == 0 ? 1 : capacity_);
}

namespace {

constexpr uint8_t kMagic[6] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
constexpr uint8_t kMagic2[6] = {'S', 'K', 'U', 'L', 0xba, 0xbe};
// Room for an XTS key pair of AES-256: two keys of 32 bytes each.
constexpr size_t kMaxKeyBytes = 64;
// With kMaxKeyBytes this bounds the area read for a slot before any memory is taken: 64 x 65536
// bytes is 4 MiB.
constexpr uint32_t kMaxStripes = 65536;
constexpr uint64_t kMaxSplitBytes = 32u << 20;
// Key derivations beyond these would take hours: a damaged header, not a
// choice the format's tools make.
constexpr uint64_t kMaxPbkdf2Iterations = 100000000;
// The three Argon2 limits are checked in read_kdf on the 64-bit values from the JSON, so the casts
// to 32 bits in derive lose nothing. The memory limit is counted in KiB: 4 << 20 of them are 4
// GiB.
constexpr uint64_t kMaxArgon2Time = 1000;
constexpr uint64_t kMaxArgon2MemoryKiB = 4u << 20;
constexpr uint64_t kMaxArgon2Threads = 16;
// The JSON area begins right after these bytes, so a header whose size is not larger than this has
// no JSON and is refused.
constexpr uint64_t kLuks2BinarySize = 4096;
constexpr uint64_t kMaxLuks2HeaderSize = 4u << 20;
// The fixed fields take 208 bytes and the eight slots 48 each: 208 + 8 x 48 = 592. decode_luks1
// reads right up to that end.
constexpr uint32_t kLuks1HeaderSize = 592;
constexpr uint32_t kLuks1SlotActive = 0x00AC71F3;
constexpr int kLuks1Slots = 8;
constexpr uint64_t kMaxLuks2Slots = 32;

// Text up to the first 0 byte, or all n bytes when there is none: a field filled to its last byte
// has no terminator, so it must not be handed on as a C string.
std::string text_field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Reads size bytes from a byte offset that must be a multiple of the sector size. The channel
// deals in whole sectors, so the length is rounded up and the surplus dropped: 592 bytes take 2
// sectors, 1024 bytes are read and 592 copied out. Whatever the result, out has size bytes; they
// stay zero when the read fails.
bool read_bytes(Channel& channel, uint64_t offset, size_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  if (size == 0) return true;
  if (offset % kSectorSize != 0) return false;
  uint64_t sectors = (size + kSectorSize - 1) / kSectorSize;
  std::vector<uint8_t> buffer(size_t(sectors) * kSectorSize);
  if (!inside(offset / kSectorSize, sectors, channel.sector_count())) return false;
  for (uint64_t done = 0; done < sectors;) {
    // No request to the channel is longer than 256 sectors, 128 KiB; a longer read is split here.
    uint32_t n = uint32_t(std::min<uint64_t>(256, sectors - done));
    if (!channel.read(offset / kSectorSize + done, n, buffer.data() + done * kSectorSize)) return false;
    done += n;
  }
  std::memcpy(out.data(), buffer.data(), size);
  return true;
}

// ---------------------------------------------------------------- the sector cipher

// What a cipher name such as "aes-xts-plain64" or "aes-cbc-essiv:sha256"
// stands for.
struct CipherSpec {
  // The name as the header gives it, kept for read_luks_info to show.
  std::string text;
  enum Mode { Xts, Cbc } mode = Xts;
  enum Iv { Plain64, Plain, Essiv } iv = Plain64;
  std::string essiv_hash;
};

// Accepts the listed names exactly, and after "aes-cbc-essiv:" a hash the cryptography library
// knows. The key size plays no part here; data_cipher judges it. On false the spec may be partly
// filled and must not be used.
bool parse_cipher(const std::string& text, CipherSpec& spec) {
  spec.text = text;
  if (text == "aes-xts-plain64") {
    spec.mode = CipherSpec::Xts, spec.iv = CipherSpec::Plain64;
  } else if (text == "aes-xts-plain") {
    spec.mode = CipherSpec::Xts, spec.iv = CipherSpec::Plain;
  } else if (text == "aes-cbc-plain64") {
    spec.mode = CipherSpec::Cbc, spec.iv = CipherSpec::Plain64;
  } else if (text == "aes-cbc-plain") {
    spec.mode = CipherSpec::Cbc, spec.iv = CipherSpec::Plain;
  } else if (text.compare(0, 14, "aes-cbc-essiv:") == 0) {
    spec.mode = CipherSpec::Cbc, spec.iv = CipherSpec::Essiv;
    spec.essiv_hash = text.substr(14);
    // Checked here because SectorCipher::init looks the name up again and hands the result
    // straight to EVP_Digest.
    if (EVP_get_digestbyname(spec.essiv_hash.c_str()) == nullptr) return false;
  } else {
    return false;
  }
  return true;
}

// Picks the cipher by key length, or null for a length that does not fit. XTS splits its key into
// two halves, so 32 bytes mean AES-128 and 64 mean AES-256, while 32 bytes with CBC mean AES-256.
const EVP_CIPHER* data_cipher(const CipherSpec& spec, size_t key_bytes) {
  if (spec.mode == CipherSpec::Xts) {
    if (key_bytes == 32) return EVP_aes_128_xts();
    if (key_bytes == 64) return EVP_aes_256_xts();
    return nullptr;
  }
  if (key_bytes == 16) return EVP_aes_128_cbc();
  if (key_bytes == 24) return EVP_aes_192_cbc();
  if (key_bytes == 32) return EVP_aes_256_cbc();
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Encrypts and decrypts runs of sectors, each with the IV of its number.
class SectorCipher {
 public:
  // Must succeed before the first crypt. Both directions get a context of their own with the key
  // already expanded, so that crypt needs to set only the IV for each unit. The key is copied
  // first because copy_into builds further ciphers from it later, when the caller's key may be
  // gone.
  bool init(const CipherSpec& spec, const uint8_t* key, size_t key_bytes) {
    spec_ = spec;
    // The key schedules live in the contexts as long as the cipher does:
    // the copy keeps the process from dumping core until then.
    held_ = std::make_unique<Secret>(key_bytes);
    std::memcpy(held_->data(), key, key_bytes);
    const EVP_CIPHER* cipher = data_cipher(spec, key_bytes);
    if (cipher == nullptr) return false;
    encrypt_.reset(EVP_CIPHER_CTX_new());
    decrypt_.reset(EVP_CIPHER_CTX_new());
    if (!encrypt_ || !decrypt_ || EVP_CipherInit_ex(encrypt_.get(), cipher, nullptr, key, nullptr, 1) != 1 ||
        EVP_CipherInit_ex(decrypt_.get(), cipher, nullptr, key, nullptr, 0) != 1)
      return false;
    // Without this a CBC decryption would hold back the last block of a unit until a final call,
    // and crypt, which makes no final call, would count too few bytes and fail.
    EVP_CIPHER_CTX_set_padding(encrypt_.get(), 0);
    EVP_CIPHER_CTX_set_padding(decrypt_.get(), 0);
    if (spec.iv == CipherSpec::Essiv) {
      // The IV key is the hash of the volume key; the IV the sector
      // number encrypted with it.
      Secret salt(EVP_MAX_MD_SIZE);
      unsigned int salt_len = 0;
      if (EVP_Digest(key, key_bytes, salt.data(), &salt_len, EVP_get_digestbyname(spec.essiv_hash.c_str()), nullptr) !=
          1)
        return false;
      // The digest length chooses the IV cipher: 32 bytes, as from sha256, give AES-256, and 16
      // bytes give AES-128. A hash of another length, such as the 20 bytes of sha1, ends in false
      // even though parse_cipher accepted its name.
      const EVP_CIPHER* ecb = salt_len == 32 ? EVP_aes_256_ecb() : salt_len == 16 ? EVP_aes_128_ecb() : nullptr;
      essiv_.reset(EVP_CIPHER_CTX_new());
      if (ecb == nullptr || !essiv_ || EVP_EncryptInit_ex(essiv_.get(), ecb, nullptr, salt.data(), nullptr) != 1)
        return false;
      EVP_CIPHER_CTX_set_padding(essiv_.get(), 0);
    }
    return true;
  }

  // Another cipher of the same key, for a thread of its own.
  bool copy_into(SectorCipher& other) const { return held_ && other.init(spec_, held_->data(), held_->size()); }

  // Units of unit bytes from data; the first has IV sector first_iv, each
  // next one step more.
  bool crypt(uint8_t* data, size_t size, uint32_t unit, uint64_t first_iv, uint64_t step, bool encrypt) {
    return crypt(data, data, size, unit, first_iv, step, encrypt);
  }
  // The same from source into data, which may be the same bytes.
  bool crypt(uint8_t* data, const uint8_t* source, size_t size, uint32_t unit, uint64_t first_iv, uint64_t step,
             bool encrypt) {
    EVP_CIPHER_CTX* ctx = encrypt ? encrypt_.get() : decrypt_.get();
    // size has to be a multiple of unit, since each round handles a whole unit. The callers see to
    // it: slot_key rounds its area up to sectors and CryptChannel passes whole encryption sectors.
    for (size_t at = 0; at < size; at += unit) {
      // For units of 4096 bytes with first_iv 80 and step 8, the units at bytes 0, 4096 and 8192
      // get the sector numbers 80, 88 and 96.
      uint64_t sector = first_iv + at / unit * step;
      uint8_t iv[16] = {};
      if (spec_.iv == CipherSpec::Plain) {
        // "plain" keeps the low 32 bits only, so the IVs repeat after 2^32 sectors; sector
        // 4294967296 gets the IV of sector 0 again. The volume was written that way, so the cut
        // must stay.
        store_le32(iv, uint32_t(sector));
      } else {
        store_le64(iv, sector);
      }
      if (spec_.iv == CipherSpec::Essiv) {
        int n = 0;
        // The sector number is encrypted in place: one 16-byte block in, one out, and the result
        // is the IV.
        if (EVP_EncryptUpdate(essiv_.get(), iv, &n, iv, 16) != 1) return false;
      }
      int n = 0;
      // The null cipher and key keep what init set up, and -1 keeps the context's direction, so
      // only the IV changes. The whole unit goes through in one call because XTS treats the bytes
      // of one call as one data unit.
      if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1 ||
          EVP_CipherUpdate(ctx, data + at, &n, source + at, int(unit)) != 1 || n != int(unit))
        return false;
    }
    return true;
  }

 private:
  CipherSpec spec_;
  std::unique_ptr<Secret> held_;
  Ctx encrypt_, decrypt_, essiv_;
};

// Threads that decrypt a buffer of encryption sectors in parts side by
// side, each with a cipher of its own, while the caller goes on.
class Decryptors {
 public:
  // The threads start in the constructor's body, when the mutex, the conditions and the counters
  // below already exist. If the system refuses a thread, those made so far do the work, and a
  // count() of 0 tells the owner that there is nobody to serve a job.
  explicit Decryptors(std::vector<std::unique_ptr<SectorCipher>> ciphers) : ciphers_(std::move(ciphers)) {
    for (size_t i = 0; i < ciphers_.size(); ++i) {
      try {
        threads_.emplace_back([this, i] { serve(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Decryptors() {
    {
      // Set under the mutex so that a thread that has just tested its condition, but is not yet
      // asleep, cannot miss the wake-up. A thread busy with a part finishes it before it sees the
      // flag, so the joins may wait for that part.
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Decryptors(const Decryptors&) = delete;
  Decryptors& operator=(const Decryptors&) = delete;

  size_t count() const { return threads_.size(); }

  // Starts decrypting units of unit bytes at data, the first with IV
  // first_iv, each next one step more. One job at a time.
  void start(uint8_t* data, uint64_t units, uint32_t unit, uint64_t first_iv, uint64_t step) {
    // The buffer belongs to the threads from here until finish() returns: it must not be moved,
    // resized or read. There must be at least one thread, or nobody works on the job although
    // finish() returns at once.
    std::lock_guard<std::mutex> hold(mutex_);
    job_ = Job{data, units, unit, first_iv, step};
    ++generation_;
    pending_ = threads_.size();
    failed_ = false;
    work_.notify_all();
  }
  // Waits for the job; true when every part of it was decrypted.
  bool finish() {
    std::unique_lock<std::mutex> hold(mutex_);
    // Every thread reports, even one that had no part, so at 0 none of them touches the buffer any
    // more. Calling this again without a new job returns the same result at once.
    done_.wait(hold, [this] { return pending_ == 0; });
    return !failed_;
  }

 private:
  struct Job {
    uint8_t* data = nullptr;
    uint64_t units = 0;
    uint32_t unit = 0;
    uint64_t first_iv = 0;
    uint64_t step = 0;
  };

  // The loop of one thread. The mutex is held except while decrypting, and index selects both the
  // thread's part of the buffer and its cipher; ciphers are not shared because their contexts
  // carry the IV of the unit in hand.
  void serve(size_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      // Comparing generations rather than using a flag lets each thread take a job exactly once: a
      // stray wake-up finds the number unchanged and sleeps on, and a thread that was not yet
      // waiting when start() ran finds it changed.
      work_.wait(hold, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      Job job = job_;
      hold.unlock();
      // Rounded up, so that the parts cover all units and the last ones may be short or empty. 512
      // units for 3 threads give 171 each: units 0 to 170, 171 to 341, and the remaining 170 from
      // 342. With 2 units for 3 threads the third starts at 2 and has nothing to do.
      uint64_t per_part = (job.units + threads_.size() - 1) / threads_.size();
      uint64_t from = index * per_part;
      bool ok = true;
      if (from < job.units) {
        uint64_t n = std::min(per_part, job.units - from);
        // The IV is advanced to the start of the part, so the result is the same as if one cipher
        // had gone through the whole buffer.
        ok = ciphers_[index]->crypt(job.data + from * job.unit, size_t(n * job.unit), job.unit,
                                    job.first_iv + from * job.step, job.step, false);
      }
      hold.lock();
      // One failed part fails the job. It is recorded before the count goes down, under the same
      // lock, so finish() cannot see 0 and miss it.
      if (!ok) failed_ = true;
      if (--pending_ == 0) done_.notify_all();
    }
  }

  // One for each thread, by index; there may be more ciphers than threads when a thread could not
  // be started.
  std::vector<std::unique_ptr<SectorCipher>> ciphers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  Job job_;
  uint64_t generation_ = 0;
  size_t pending_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
};

// The payload: sectors of the channel below, decrypted as they are read
// and encrypted as they are written, in units of the encryption sector.
class CryptChannel : public Channel {
 public:
  // start and sectors count sectors of the channel below, unit is in bytes and a multiple of the
  // sector size. The channel is not usable yet: the caller has to set up cipher() before the first
  // read or write.
  CryptChannel(std::shared_ptr<Channel> below, uint64_t start, uint64_t sectors, uint32_t unit, bool large_iv,
               uint64_t iv_tweak)
      : below_(std::move(below)),
        start_(start),
        sectors_(sectors),
        unit_(unit),
        large_iv_(large_iv),
        tweak_(iv_tweak) {}
  SectorCipher& cipher() { return cipher_; }

  // Needed before the members go: the pieces are declared after the threads and so are destroyed
  // first, and a thread still decrypting would write into freed memory. drop_ahead waits for it.
  ~CryptChannel() override { drop_ahead(); }
  CryptChannel(const CryptChannel&) = delete;
  CryptChannel& operator=(const CryptChannel&) = delete;

  uint64_t sector_count() const override { return sectors_; }
  bool read(uint64_t lba, uint32_t count, uint8_t* buffer) override {
    // Three ways in order: data already decrypted, a new read-ahead where the requests form a
    // stream, and the plain transfer. A read-ahead that fails is not an error of this request,
    // since the bad sector may lie beyond it; transfer then reads just the units asked for and
    // decides.
    if (serve_from_ahead(lba, count, buffer)) return true;
    stream_.follow(lba, count);
    if (stream_.worth_reading_ahead() && count < kAheadSectors && read_ahead(lba) &&
        serve_from_ahead(lba, count, buffer))
      return true;
    return transfer(lba, count, buffer, nullptr);
  }
  bool write(uint64_t lba, uint32_t count, const uint8_t* buffer) override {
    // What was decrypted ahead may be older than this write.
    drop_ahead();
    // Nothing is held back here: the data has gone to the channel below when this returns, which
    // is why flush only passes the call on.
    return transfer(lba, count, nullptr, buffer);
  }
  bool flush() override { return below_->flush(); }

 private:
  // A file copied out is a stream of requests, each where the one before
  // ended. Small encryption sectors cost the cipher more per byte than the
  // disk does: such a stream is read kAheadSectors at a time, and while the
  // program copies out one piece, threads of their own decrypt the next.
  // With one processor there is nothing to gain: no read-ahead.
  static constexpr uint64_t kAheadSectors = 4096;  // 2 MiB
  static constexpr unsigned kMaxHelpers = 3;

  // Sectors read and decrypted (or being decrypted) ahead of the stream.
  struct Piece {
    std::vector<uint8_t> bytes;
    uint64_t first = 0;
    uint64_t count = 0;  // 0: none
    bool decrypting = false;
  };

  // Whether the request lies wholly within the piece. The distance from the start is compared
  // instead of adding lba and count, so that large numbers cannot wrap. With a piece of 4096
  // sectors from 8000, a request for 16 at 12090 is not held: it starts at distance 4090 and only
  // 6 sectors are left.
  static bool holds(const Piece& p, uint64_t lba, uint32_t count) {
    return p.count != 0 && lba >= p.first && lba - p.first < p.count && count <= p.count - (lba - p.first);
  }

  // From the piece decrypted, or from the next once its threads are done
  // (the one after it is then read and handed to them).
  bool serve_from_ahead(uint64_t lba, uint32_t count, uint8_t* buffer) {
    if (!holds(current_, lba, count)) {
      // A request that straddles the two pieces is held by neither and ends here with false;
      // read() then drops both and may start a new piece at that request.
      if (!holds(next_, lba, count) || !settle(next_)) return false;
      // The piece used up becomes next_, and its buffer takes the following read. The threads are
      // idle at this point, because settle has just waited for them; start_next gives them their
      // next job.
      std::swap(current_, next_);
      start_next();
    }
    std::memcpy(buffer, current_.bytes.data() + (lba - current_.first) * kSectorSize, uint64_t{count} * kSectorSize);
    stream_.served(lba, count);
    return true;
  }

  // The threads and their ciphers, made at the first read-ahead; none when
  // the run has one processor only.
  bool have_helpers() {
    // The decision is made once for the life of the channel. A failure on the way leaves
    // decryptors_ null, so later calls answer false without trying again.
    if (helpers_known_) return decryptors_ != nullptr;
    helpers_known_ = true;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The processors this process may run on, not those of the machine. If the call fails, one is
    // assumed and there is no read-ahead.
    unsigned processors = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
    // One processor is left to the program itself: 2 give one thread, 4 give three, and 16 still
    // give three.
    unsigned wanted = processors <= 1 ? 0 : std::min(kMaxHelpers, processors - 1);
    std::vector<std::unique_ptr<SectorCipher>> ciphers;
    for (unsigned i = 0; i < wanted; ++i) {
      auto cipher = std::make_unique<SectorCipher>();
      if (!cipher_.copy_into(*cipher)) break;
      ciphers.push_back(std::move(cipher));
    }
    if (ciphers.empty()) return false;
    decryptors_ = std::make_unique<Decryptors>(std::move(ciphers));
    if (decryptors_->count() == 0) decryptors_.reset();
    return decryptors_ != nullptr;
  }

  // Reads whole encryption sectors from lba on into a piece and hands
  // them to the threads. False (the piece empty) when they cannot be read.
  bool start_piece(Piece& p, uint64_t lba) {
    // Emptied first, so that each early return leaves a piece that holds() refuses.
    p.count = 0;
    uint64_t per_unit = unit_ / kSectorSize;
    // Rounded down to an encryption sector, since a unit can only be decrypted whole. With units
    // of 4096 bytes, lba 1003 gives unit 125 and a piece that begins at sector 1000, a little
    // before the request.
    uint64_t first_unit = lba / per_unit;
    uint64_t last_units = sectors_ / per_unit;
    if (first_unit >= last_units) return false;
    uint64_t units = std::min<uint64_t>(kAheadSectors / per_unit, last_units - first_unit);
    p.bytes.resize(size_t(kAheadSectors) * kSectorSize);
    if (!below_->read(start_ + first_unit * per_unit, uint32_t(units * per_unit), p.bytes.data())) return false;
    p.first = first_unit * per_unit;
    p.count = units * per_unit;
    p.decrypting = true;
    // The IV follows the same rule as in transfer, counted from the start of the payload and not
    // of the device. The two must agree, or the same sector would read differently depending on
    // the way it was fetched.
    decryptors_->start(p.bytes.data(), units, unit_, tweak_ + (large_iv_ ? first_unit : first_unit * per_unit),
                       large_iv_ ? 1 : per_unit);
    return true;
  }

  // Waits for a piece's threads; a piece that failed is emptied.
  bool settle(Piece& p) {
    if (p.decrypting) {
      // Cleared before the wait, so a piece is waited for once. The wait is for the one job the
      // threads have, which is this piece's, because no other is started before it is settled.
      p.decrypting = false;
      if (!decryptors_->finish()) p.count = 0;
    }
    return p.count != 0;
  }

  // The threads take one job at a time, so current_ must be settled by now; both callers have done
  // that. The result is left aside on purpose: at the end of the payload, or after a failed read,
  // next_ is simply empty and later requests find nothing there.
  void start_next() { start_piece(next_, current_.first + current_.count); }

  bool read_ahead(uint64_t lba) {
    if (!have_helpers()) return false;
    // The old pieces are settled and wiped first, because start_piece is about to reuse a buffer
    // and the threads.
    drop_ahead();
    if (!start_piece(current_, lba) || !settle(current_)) return false;
    start_next();
    return true;
  }

  // Plain data does not stay behind in memory once it is not needed; the
  // threads are done with a piece before it goes.
  void drop_ahead() {
    // Called before any change to the data below as well: a piece kept across a write would go on
    // serving the old contents. The buffers keep their size and are reused.
    for (Piece* p : {&current_, &next_}) {
      settle(*p);
      if (!p->bytes.empty()) OPENSSL_cleanse(p->bytes.data(), p->bytes.size());
      p->count = 0;
    }
  }

  // Whole units of [lba, lba + count) in pieces of at most kPiece bytes.
  bool transfer(uint64_t lba, uint32_t count, uint8_t* in, const uint8_t* out) {
    if (!inside(lba, count, sectors_)) return false;
    constexpr uint64_t kPiece = 128 * 1024;
    // An example with units of 4096 bytes, 8 sectors each: 4 sectors at lba 10 give first 1 and
    // end 2, so one unit at sector 8. In it, skip is 1024 bytes, length 2048 and done 0.
    uint64_t per_unit = unit_ / kSectorSize;
    uint64_t first = lba / per_unit;
    // Rounded up to a whole unit. That stays within the payload because the number of sectors is a
    // multiple of the unit: luks2_segment rounds or checks it, and in LUKS1 a unit is one sector.
    uint64_t end = (lba + count + per_unit - 1) / per_unit;
    uint64_t units_per_piece = std::max<uint64_t>(1, kPiece / unit_);
    for (uint64_t u = first; u < end; u += units_per_piece) {
      uint64_t units = std::min(units_per_piece, end - u);
      uint64_t piece_first = u * per_unit;  // sectors
      uint64_t piece_sectors = units * per_unit;
      buffer_.resize(size_t(piece_sectors) * kSectorSize);
      uint64_t from = std::max(lba, piece_first);
      uint64_t to = std::min(lba + count, piece_first + piece_sectors);
      size_t skip = size_t(from - piece_first) * kSectorSize;
      size_t length = size_t(to - from) * kSectorSize;
      size_t done = size_t(from - lba) * kSectorSize;
      bool whole = skip == 0 && length == buffer_.size();
      // Numbers start at 0 with the payload, plus the tweak. Unit 3 of 4096 bytes gets 24 when
      // counted in 512-byte sectors, or 3 with large_iv_. open_luks1 and open_luks2 both pass
      // false.
      uint64_t iv = tweak_ + (large_iv_ ? u : piece_first);
      uint64_t step = large_iv_ ? 1 : per_unit;
      // Whole units are read into the caller's buffer and decrypted there,
      // and encrypted from it into the bounce buffer: no copy more.
      if (in != nullptr && whole) {
        if (!below_->read(start_ + piece_first, uint32_t(piece_sectors), in + done) ||
            !cipher_.crypt(in + done, length, unit_, iv, step, false))
          return false;
        continue;
      }
      if (out != nullptr && whole) {
        if (!cipher_.crypt(buffer_.data(), out + done, length, unit_, iv, step, true) ||
            !below_->write(start_ + piece_first, uint32_t(piece_sectors), buffer_.data()))
          return false;
        continue;
      }
      // Part of a piece only: the whole units are read and decrypted first, for a write too,
      // because the sectors around the new data have to be encrypted again together with it.
      if (!below_->read(start_ + piece_first, uint32_t(piece_sectors), buffer_.data()) ||
          !cipher_.crypt(buffer_.data(), buffer_.size(), unit_, iv, step, false))
        return false;
      if (in != nullptr) {
        std::memcpy(in + done, buffer_.data() + skip, length);
      } else {
        std::memcpy(buffer_.data() + skip, out + done, length);
        // The same IVs as for the decryption above, so units the write did not change come out as
        // the very bytes they were.
        if (!cipher_.crypt(buffer_.data(), buffer_.size(), unit_, iv, step, true) ||
            !below_->write(start_ + piece_first, uint32_t(piece_sectors), buffer_.data()))
          return false;
      }
      // Plain data does not stay behind in the bounce buffer.
      OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }
    return true;
  }

  std::shared_ptr<Channel> below_;
  uint64_t start_;
  uint64_t sectors_;
  uint32_t unit_;
  bool large_iv_;
  uint64_t tweak_;
  SectorCipher cipher_;
  std::vector<uint8_t> buffer_;
  // The stream followed, and what was decrypted ahead of it.
  pc::ReadStream stream_;
  bool helpers_known_ = false;
  // Made by have_helpers; null until then, and for good when no thread can be had. The pieces
  // below are non-empty only if this is set.
  std::unique_ptr<Decryptors> decryptors_;
  Piece current_, next_;
};

// ---------------------------------------------------------------- key slots

// The anti-forensic merge: every stripe but the last XORed in and
// diffused by the hash, the last one XORed with the result.
bool diffuse(uint8_t* block, size_t size, const EVP_MD* md) {
  // The block is hashed in slices of the digest's length, each behind its number as four
  // big-endian bytes, and replaced by the result. A last slice that is shorter takes only the
  // first bytes of its digest: a key of 32 bytes with sha1 is handled as 20 and then 12 bytes.
  size_t digest = size_t(EVP_MD_get_size(md));
  Secret out(EVP_MAX_MD_SIZE);
  for (size_t i = 0, at = 0; at < size; ++i, at += digest) {
    size_t n = std::min(digest, size - at);
    uint8_t iv[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, iv, 4) == 1 &&
              EVP_DigestUpdate(ctx, block + at, n) == 1 && EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    std::memcpy(block + at, out.data(), n);
  }
  return true;
}

// Undoes the splitting that spreads a key over many stripes, so that losing any part of the area
// loses the key. stripes must be at least 1, which the callers check; with exactly 1 the loop does
// not run and the key is that stripe unchanged. A wrong passphrase is not noticed here: it merges
// to a key that fails the digest.
bool af_merge(const uint8_t* split, size_t key_bytes, uint32_t stripes, const EVP_MD* md, Secret& key) {
  Secret block(key_bytes);
  for (uint32_t s = 0; s + 1 < stripes; ++s) {
    for (size_t i = 0; i < key_bytes; ++i) block.data()[i] ^= split[size_t(s) * key_bytes + i];
    if (!diffuse(block.data(), key_bytes, md)) return false;
  }
  key.resize(key_bytes);
  for (size_t i = 0; i < key_bytes; ++i) key.data()[i] = split[size_t(stripes - 1) * key_bytes + i] ^ block.data()[i];
  return true;
}

// The parameters of one derivation, for a key slot or for a digest. hash is set for PBKDF2 alone,
// memory and threads for Argon2 alone. The limits are checked where the fields are filled, not in
// derive.
struct Kdf {
  enum Type { Pbkdf2, Argon2i, Argon2id } type = Pbkdf2;
  const EVP_MD* hash = nullptr;
  uint64_t iterations = 0;  // PBKDF2, or Argon2's time cost
  uint64_t memory = 0;      // KiB
  uint64_t threads = 0;
  std::vector<uint8_t> salt;
};

// Fills out with bytes derived bytes. An empty passphrase may come with a null pointer, so the
// address of a static byte stands in for it, with length 0. The iteration count fits an int
// because it was held to kMaxPbkdf2Iterations beforehand.
bool derive(const Kdf& kdf, const uint8_t* pass, size_t length, Secret& out, size_t bytes) {
  out.resize(bytes);
  static const char kEmpty = 0;
  const char* p = length == 0 ? &kEmpty : reinterpret_cast<const char*>(pass);
  if (kdf.type == Kdf::Pbkdf2)
    return PKCS5_PBKDF2_HMAC(p, int(length), kdf.salt.data(), int(kdf.salt.size()), int(kdf.iterations), kdf.hash,
                             int(bytes), out.data()) == 1;
  // The thread count is given to Argon2 as its parallelism, which enters into the result: it must
  // be the header's number, whatever the processors of this machine. No encoded text is asked for,
  // just the raw bytes.
  return argon2_hash(uint32_t(kdf.iterations), uint32_t(kdf.memory), uint32_t(kdf.threads), p, length, kdf.salt.data(),
                     kdf.salt.size(), out.data(), bytes, nullptr, 0, kdf.type == Kdf::Argon2i ? Argon2_i : Argon2_id,
                     ARGON2_VERSION_13) == ARGON2_OK;
}

// A key slot's area: key_bytes x stripes bytes, encrypted with the derived
// key in 512-byte sectors numbered from 0.
bool slot_key(Channel& below, uint64_t area_offset, const CipherSpec& area_cipher, size_t area_key_bytes,
              const Kdf& kdf, size_t key_bytes, uint32_t stripes, const EVP_MD* af_hash, const uint8_t* pass,
              size_t length, Secret& key) {
  // Computed in 64 bits and rounded up to sectors, since the area is encrypted in whole ones: 16
  // bytes x 100 stripes are 1600, so 4 sectors or 2048 bytes are decrypted and the merge uses the
  // first 1600.
  uint64_t split_bytes = uint64_t(key_bytes) * stripes;
  uint64_t area_bytes = (split_bytes + kSectorSize - 1) / kSectorSize * kSectorSize;
  std::vector<uint8_t> area;
  if (!read_bytes(below, area_offset, size_t(area_bytes), area)) return false;
  Secret derived(area_key_bytes);
  SectorCipher cipher;
  Secret split{size_t(area_bytes)};
  std::memcpy(split.data(), area.data(), area.size());
  // Each step needs the one before, and the chain stops at the first failure. True does not mean
  // that the passphrase is right: a wrong one gives a key too, so the caller must ask
  // digest_matches before using it.
  return derive(kdf, pass, length, derived, area_key_bytes) &&
         cipher.init(area_cipher, derived.data(), area_key_bytes) &&
         cipher.crypt(split.data(), split.size(), kSectorSize, 0, 1, false) &&
         af_merge(split.data(), key_bytes, stripes, af_hash, key);
}

// The header keeps no copy of the volume key, just a derivation of it. The candidate is put
// through the same derivation, to the stored digest's length, and compared in a time that does not
// depend on where the bytes differ.
bool digest_matches(const Kdf& digest_kdf, const Secret& key, const std::vector<uint8_t>& digest) {
  Secret check(digest.size());
  return derive(digest_kdf, key.data(), key.size(), check, digest.size()) &&
         CRYPTO_memcmp(check.data(), digest.data(), digest.size()) == 0;
}

// ---------------------------------------------------------------- LUKS1

struct Luks1Slot {
  // Compared with kLuks1SlotActive; a slot with another value is skipped.
  uint32_t active;
  uint32_t iterations;
  uint8_t salt[32];
  uint32_t key_offset;  // sectors
  uint32_t stripes;
};

struct Luks1Header {
  std::string cipher;  // name-mode
  std::string hash;
  uint32_t payload_offset;
  uint32_t key_bytes;
  uint8_t digest[20];
  uint8_t digest_salt[32];
  uint32_t digest_iterations;
  std::string uuid;
  Luks1Slot slots[kLuks1Slots];
};

// Takes the fields apart by byte position; h must hold kLuks1HeaderSize bytes. Nothing is judged
// here, so the numbers may be anything until check_luks1 and open_luks1 have looked at them.
Luks1Header decode_luks1(const uint8_t* h) {
  Luks1Header l{};
  // Name and mode are separate fields on the disk. Joined, "aes" and "xts-plain64" make the form
  // that parse_cipher and LUKS2 use.
  l.cipher = text_field(h + 8, 32) + "-" + text_field(h + 40, 32);
  l.hash = text_field(h + 72, 32);
  l.payload_offset = load_be32(h + 104);
  l.key_bytes = load_be32(h + 108);
  std::memcpy(l.digest, h + 112, 20);
  std::memcpy(l.digest_salt, h + 132, 32);
  l.digest_iterations = load_be32(h + 164);
  l.uuid = text_field(h + 168, 40);
  for (int i = 0; i < kLuks1Slots; ++i) {
    // Slots of 48 bytes from byte 208 on: slot 2 begins at 304, its salt at 312 and its key offset
    // at 344.
    const uint8_t* s = h + 208 + 48 * i;
    l.slots[i].active = load_be32(s);
    l.slots[i].iterations = load_be32(s + 4);
    std::memcpy(l.slots[i].salt, s + 8, 32);
    l.slots[i].key_offset = load_be32(s + 40);
    l.slots[i].stripes = load_be32(s + 44);
  }
  return l;
}

// Decodes the header and checks what both read_luks_info and open_luks1 need. The slots and the
// iteration counts are left to open_luks1, since showing the information does not use them.
bool check_luks1(Channel& c, Luks1Header& l, CipherSpec& spec, std::string& error) {
  std::vector<uint8_t> h;
  if (!read_bytes(c, 0, kLuks1HeaderSize, h)) {
    error = "the header cannot be read";
    return false;
  }
  l = decode_luks1(h.data());
  if (!parse_cipher(l.cipher, spec)) {
    error = "cipher " + l.cipher + " is not supported";
    return false;
  }
  if (data_cipher(spec, l.key_bytes) == nullptr || l.key_bytes > kMaxKeyBytes) {
    error = "a key of " + std::to_string(l.key_bytes) + " bytes for " + l.cipher;
    return false;
  }
  if (EVP_get_digestbyname(l.hash.c_str()) == nullptr) {
    error = "hash " + l.hash + " is not supported";
    return false;
  }
  // In sectors. An offset equal to the size of the device would leave an empty payload and is
  // refused, so the subtraction in open_luks1 gives at least one sector.
  if (l.payload_offset == 0 || l.payload_offset >= c.sector_count()) {
    error = "payload offset " + std::to_string(l.payload_offset) + " outside the device";
    return false;
  }
  return true;
}

LuksOpen open_luks1(std::shared_ptr<Channel> below, const uint8_t* pass, size_t length, std::shared_ptr<Channel>& out,
                    std::string& error) {
  Luks1Header l;
  CipherSpec spec;
  if (!check_luks1(*below, l, spec, error)) return LuksOpen::Failed;
  const EVP_MD* md = EVP_get_digestbyname(l.hash.c_str());
  Kdf digest_kdf{Kdf::Pbkdf2, md, l.digest_iterations, 0, 0, std::vector<uint8_t>(l.digest_salt, l.digest_salt + 32)};
  // Checked before a slot is tried, because the digest is derived anew for every candidate key.
  if (l.digest_iterations == 0 || l.digest_iterations > kMaxPbkdf2Iterations) {
    error = "digest iterations out of range";
    return LuksOpen::Failed;
  }
  Secret key(l.key_bytes);
  bool any = false;
  for (const Luks1Slot& s : l.slots) {
    if (s.active != kLuks1SlotActive) continue;
    // A slot with values out of range is passed over like an inactive one, so one damaged slot
    // does not keep the others from opening. The key area must begin before the payload.
    if (s.iterations == 0 || s.iterations > kMaxPbkdf2Iterations || s.stripes == 0 || s.stripes > kMaxStripes ||
        uint64_t(s.key_offset) >= l.payload_offset)
      continue;
    // From here on a failure counts as a wrong passphrase. Without one slot worth trying the
    // result is Failed, so that the caller does not blame the passphrase for a damaged header.
    any = true;
    Kdf kdf{Kdf::Pbkdf2, md, s.iterations, 0, 0, std::vector<uint8_t>(s.salt, s.salt + 32)};
    if (!slot_key(*below, uint64_t(s.key_offset) * kSectorSize, spec, l.key_bytes, kdf, l.key_bytes, s.stripes, md,
                  pass, length, key))
      continue;
    std::vector<uint8_t> digest(l.digest, l.digest + 20);
    if (!digest_matches(digest_kdf, key, digest)) continue;
    // The payload runs to the end of the device; LUKS1 stores no length. Units are single sectors
    // and the tweak is 0, so the first payload sector has IV number 0.
    auto channel = std::make_shared<CryptChannel>(below, l.payload_offset, below->sector_count() - l.payload_offset,
                                                  kSectorSize, false, 0);
    if (!channel->cipher().init(spec, key.data(), key.size())) {
      error = "the cipher cannot be set up";
      return LuksOpen::Failed;
    }
    out = channel;
    return LuksOpen::Opened;
  }
  error = any ? "no key slot opens with this passphrase" : "no usable key slot";
  return any ? LuksOpen::WrongPassphrase : LuksOpen::Failed;
}

// ---------------------------------------------------------------- LUKS2

using Json = nlohmann::json;

// Takes a number either as JSON's own or as a string of digits, such as "offset": "16777216".
// False when the key is missing, the value negative or of another type; out is meaningful only
// after true.
bool json_number(const Json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = uint64_t(it->get<int64_t>());
    return true;
  }
  // Offsets and sizes are strings of decimal digits, for their 64 bits.
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  // At most 19 digits: the largest such number, 9999999999999999999, is still below 2^64, so the
  // sum in the loop cannot wrap.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return true;
}

bool json_string(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Decodes padded base64 without line breaks. Lengths that are not a multiple of 4 are refused
// before the library sees them, and 4096 characters bound the buffer.
bool base64(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0 || text.size() > 4096) return false;
  out.assign(text.size() / 4 * 3 + 1, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts the padding as zero bytes, so these are taken off again: 44 characters
  // ending in one "=" decode to 33 bytes, of which 32 are data.
  out.resize(size_t(n) - pad);
  return true;
}

// Reads the kdf object of a key slot, and a digest object as well, which has the same fields. All
// limits of the derivation are applied here, before derive runs; an unknown type is false, and the
// caller passes the slot over.
bool read_kdf(const Json& j, Kdf& kdf) {
  std::string type, hash, salt;
  if (!json_string(j, "type", type) || !json_string(j, "salt", salt) || !base64(salt, kdf.salt)) return false;
  if (type == "pbkdf2") {
    kdf.type = Kdf::Pbkdf2;
    if (!json_string(j, "hash", hash) || (kdf.hash = EVP_get_digestbyname(hash.c_str())) == nullptr ||
        !json_number(j, "iterations", kdf.iterations))
      return false;
    return kdf.iterations > 0 && kdf.iterations <= kMaxPbkdf2Iterations;
  }
  if (type != "argon2i" && type != "argon2id") return false;
  kdf.type = type == "argon2i" ? Kdf::Argon2i : Kdf::Argon2id;
  // For Argon2 the time cost goes into iterations. Each value must be present, above 0 and within
  // its limit.
  return json_number(j, "time", kdf.iterations) && json_number(j, "memory", kdf.memory) &&
         json_number(j, "cpus", kdf.threads) && kdf.iterations > 0 && kdf.iterations <= kMaxArgon2Time &&
         kdf.memory > 0 && kdf.memory <= kMaxArgon2MemoryKiB && kdf.threads > 0 && kdf.threads <= kMaxArgon2Threads;
}

struct Luks2Header {
  uint64_t size = 0;
  uint64_t seqid = 0;
  std::string uuid;
  Json json;
};

// One binary header and its JSON area, checked by its checksum.
bool read_luks2_at(Channel& c, uint64_t offset, bool primary, Luks2Header& out, std::string& error) {
  std::vector<uint8_t> b;
  if (!read_bytes(c, offset, kLuks2BinarySize, b)) {
    error = "header unreadable";
    return false;
  }
  // The two copies carry different magic bytes, so one is not taken for the other when the second
  // is searched for.
  if (std::memcmp(b.data(), primary ? kMagic : kMagic2, 6) != 0 || load_be16(b.data() + 6) != 2) {
    error = "no header";
    return false;
  }
  out.size = load_be64(b.data() + 8);
  out.seqid = load_be64(b.data() + 16);
  out.uuid = text_field(b.data() + 168, 40);
  std::string csum_alg = text_field(b.data() + 72, 32);
  // The header states its own offset; a copy found anywhere else is refused. The size covers the
  // binary part and the JSON area, and it is bounded here because the next read allocates that
  // much on the word of a header not yet verified.
  if (load_be64(b.data() + 256) != offset || out.size <= kLuks2BinarySize || out.size > kMaxLuks2HeaderSize ||
      out.size % 4096 != 0) {
    error = "header size or offset";
    return false;
  }
  const EVP_MD* md = EVP_get_digestbyname(csum_alg.c_str());
  if (md == nullptr || EVP_MD_get_size(md) > 64) {
    error = "checksum algorithm " + csum_alg;
    return false;
  }
  std::vector<uint8_t> all;
  if (!read_bytes(c, offset, size_t(out.size), all)) {
    error = "header unreadable";
    return false;
  }
  // The checksum was made with its own field as zeros. So the stored value is copied out first,
  // then all 64 bytes are cleared, also for a shorter digest: sha256 fills just 32 of them.
  std::vector<uint8_t> stored(all.begin() + 448, all.begin() + 448 + EVP_MD_get_size(md));
  std::memset(all.data() + 448, 0, 64);
  uint8_t sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(all.data(), all.size(), sum, &n, md, nullptr) != 1 || n != stored.size() ||
      std::memcmp(sum, stored.data(), n) != 0) {
    error = "header checksum";
    return false;
  }
  const char* text = reinterpret_cast<const char*>(all.data() + kLuks2BinarySize);
  // The JSON ends at the first 0 byte of its area; text that fills the area to the end has none,
  // hence the bound.
  size_t length = strnlen(text, all.size() - kLuks2BinarySize);
  try {
    // No callback, errors thrown as exceptions, comments not accepted.
    out.json = Json::parse(text, text + length, nullptr, true, false);
  } catch (const std::exception&) {
    error = "JSON area";
    return false;
  }
  if (!out.json.is_object()) {
    error = "JSON area";
    return false;
  }
  return true;
}

// The newer of the two headers that is sound; the second lies at one of
// the offsets the format allows for it.
bool read_luks2(Channel& c, Luks2Header& out, std::string& error) {
  Luks2Header primary, secondary;
  std::string primary_error, secondary_error = "no header";
  bool p = read_luks2_at(c, 0, true, primary, primary_error);
  bool s = false;
  if (p) {
    // With a sound primary the second header lies right behind it, so one place is enough. Without
    // it the size is unknown, and the loop below tries 16 KiB, 32 KiB and on, doubling, up to 4
    // MiB.
    s = read_luks2_at(c, primary.size, false, secondary, secondary_error);
  } else {
    // The first copy found tells why it failed, not the empty offsets after it.
    for (uint64_t at = 16384; at <= kMaxLuks2HeaderSize && !s; at *= 2) {
      std::string why;
      s = read_luks2_at(c, at, false, secondary, why);
      if (!s && secondary_error == "no header") secondary_error = why;
    }
  }
  if (!p && !s) {
    error = "both headers are damaged (" + primary_error + "; second: " + secondary_error + ")";
    return false;
  }
  // The higher sequence number wins, and the primary on a tie: 7 against 8 takes the second, 8
  // against 8 the first. If just one is sound it is used whatever its number, and the other's
  // error is not reported.
  out = std::move(p && (!s || primary.seqid >= secondary.seqid) ? primary : secondary);
  return true;
}

struct Luks2Segment {
  uint64_t offset = 0;  // bytes
  uint64_t sectors = 0;
  // Added to each IV number, which counts from the start of the segment.
  uint64_t iv_tweak = 0;
  uint32_t sector_size = 512;
  CipherSpec cipher;
};

// Turns the JSON's only segment into checked numbers. The order of the tests matters: operator[]
// on a constant object requires the key to exist, so contains or a type check comes before each
// use.
bool luks2_segment(const Luks2Header& h, uint64_t device_sectors, Luks2Segment& seg, std::string& error) {
  try {
    const Json& j = h.json;
    if (j.contains("config") && j["config"].is_object() && j["config"].contains("requirements")) {
      error = "the header has requirements (a reencryption in progress?) that qls does not meet";
      return false;
    }
    if (!j.contains("segments") || !j["segments"].is_object() || j["segments"].size() != 1 ||
        !j["segments"].contains("0")) {
      error = "qls reads a header with one segment only";
      return false;
    }
    const Json& s = j["segments"]["0"];
    std::string type, encryption, size;
    uint64_t sector_size = 0;
    if (!s.is_object() || !json_string(s, "type", type) || type != "crypt" || !json_number(s, "offset", seg.offset) ||
        !json_string(s, "encryption", encryption) || !json_number(s, "sector_size", sector_size) ||
        !json_number(s, "iv_tweak", seg.iv_tweak)) {
      error = "the segment is incomplete";
      return false;
    }
    if (s.contains("integrity")) {
      error = "authenticated encryption (integrity) is not supported";
      return false;
    }
    if (!parse_cipher(encryption, seg.cipher)) {
      error = "cipher " + encryption + " is not supported";
      return false;
    }
    if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096) {
      error = "encryption sector size " + std::to_string(sector_size);
      return false;
    }
    seg.sector_size = uint32_t(sector_size);
    // The accepted sector sizes are multiples of 512, so after this test the offset also divides
    // evenly into sectors of the channel below.
    if (seg.offset % sector_size != 0 || seg.offset / kSectorSize >= device_sectors) {
      error = "the segment's offset lies outside the device";
      return false;
    }
    uint64_t available = device_sectors - seg.offset / kSectorSize;
    uint64_t bytes = 0;
    if (json_string(s, "size", size) && size == "dynamic") {
      // Whatever follows the offset, rounded down to whole encryption sectors: 1003 sectors left
      // with a sector size of 4096 give 1003 / 8 x 8 = 1000. CryptChannel relies on this when it
      // rounds a request up to units.
      seg.sectors = available / (sector_size / kSectorSize) * (sector_size / kSectorSize);
    } else if (json_number(s, "size", bytes) && bytes % sector_size == 0 && bytes / kSectorSize <= available) {
      seg.sectors = bytes / kSectorSize;
    } else {
      error = "the segment's size lies outside the device";
      return false;
    }
    return true;
  } catch (const std::exception&) {
    error = "the JSON area is not as LUKS2 has it";
    return false;
  }
}

LuksOpen open_luks2(std::shared_ptr<Channel> below, const uint8_t* pass, size_t length, std::shared_ptr<Channel>& out,
                    std::string& error) {
  Luks2Header h;
  if (!read_luks2(*below, h, error)) return LuksOpen::Failed;
  Luks2Segment seg;
  if (!luks2_segment(h, below->sector_count(), seg, error)) return LuksOpen::Failed;
  // Set once a slot is complete enough to be tried, to tell a wrong passphrase from a header
  // without a usable slot.
  bool any = false;
  try {
    const Json& slots = h.json.at("keyslots");
    const Json& digests = h.json.at("digests");
    if (!slots.is_object() || !digests.is_object() || slots.size() > kMaxLuks2Slots ||
        digests.size() > kMaxLuks2Slots) {
      error = "the key slots are not as LUKS2 has them";
      return LuksOpen::Failed;
    }
    // Slots of high priority first, then normal ones; those marked to be
    // ignored only when nothing else opens, as the reference tools do.
    std::vector<std::pair<int, std::string>> order;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      // A slot that does not say is normal.
      uint64_t priority = 1;
      if (it->is_object()) json_number(*it, "priority", priority);
      // Ranks for sorting: priority 2 becomes 0, 1 stays 1, and any other value becomes 2, the
      // last.
      order.push_back({priority == 2 ? 0 : priority == 1 ? 1 : 2, it.key()});
    }
    // Whole pairs are compared, so within a rank the ids go in text order: "10" comes before "2".
    // That affects how long opening takes, not which key is found valid.
    std::stable_sort(order.begin(), order.end());
    for (const auto& [rank, id] : order) {
      (void)rank;
      const Json& s = slots[id];
      std::string type, area_type, area_encryption, af_type, af_hash;
      uint64_t key_size = 0, area_offset = 0, area_size = 0, area_key_size = 0, stripes = 0;
      // A slot of another type or with a part missing is skipped, not an error: the next one may
      // still open the volume.
      if (!s.is_object() || !json_string(s, "type", type) || type != "luks2" || !json_number(s, "key_size", key_size) ||
          !s.contains("area") || !s.contains("af") || !s.contains("kdf") || !s["area"].is_object() ||
          !s["af"].is_object() || !s["kdf"].is_object())
        continue;
      const Json& area = s["area"];
      const Json& af = s["af"];
      Kdf kdf;
      CipherSpec area_cipher;
      // The area has a cipher and a key size of its own, which need not be those of the segment.
      // The derived key is area_key_size long, the volume key that comes out of the merge key_size
      // long.
      if (!json_string(area, "type", area_type) || area_type != "raw" || !json_number(area, "offset", area_offset) ||
          !json_number(area, "size", area_size) || !json_string(area, "encryption", area_encryption) ||
          !json_number(area, "key_size", area_key_size) || !parse_cipher(area_encryption, area_cipher) ||
          data_cipher(area_cipher, area_key_size) == nullptr || !json_string(af, "type", af_type) ||
          af_type != "luks1" || !json_number(af, "stripes", stripes) || !json_string(af, "hash", af_hash) ||
          !read_kdf(s["kdf"], kdf))
        continue;
      const EVP_MD* md = EVP_get_digestbyname(af_hash.c_str());
      // The limits on key_size and stripes come before their product, so that it cannot wrap. The
      // last test makes sure that the volume key fits the segment's cipher before time is spent on
      // the derivation.
      if (md == nullptr || key_size == 0 || key_size > kMaxKeyBytes || stripes == 0 || stripes > kMaxStripes ||
          key_size * stripes > kMaxSplitBytes || key_size * stripes > area_size || area_offset % kSectorSize != 0 ||
          data_cipher(seg.cipher, key_size) == nullptr)
        continue;
      // The digest that names this slot and the segment.
      const Json* digest = nullptr;
      for (const Json& d : digests) {
        if (!d.is_object() || !d.contains("keyslots") || !d.contains("segments") || !d["keyslots"].is_array() ||
            !d["segments"].is_array())
          continue;
        // The lists hold ids as strings, so the comparison is with the text "0" and not the
        // number.
        bool slot = std::find(d["keyslots"].begin(), d["keyslots"].end(), Json(id)) != d["keyslots"].end();
        bool segment = std::find(d["segments"].begin(), d["segments"].end(), Json("0")) != d["segments"].end();
        if (slot && segment) digest = &d;
      }
      Kdf digest_kdf;
      std::string digest_text;
      std::vector<uint8_t> digest_bytes;
      // A slot without a digest to check it against is not tried, as nothing could tell a right
      // key from a wrong one. An empty digest is refused because a comparison of 0 bytes would
      // match every key.
      if (digest == nullptr || !read_kdf(*digest, digest_kdf) || digest_kdf.type != Kdf::Pbkdf2 ||
          !json_string(*digest, "digest", digest_text) || !base64(digest_text, digest_bytes) || digest_bytes.empty())
        continue;
      any = true;
      Secret key{size_t(key_size)};
      if (!slot_key(*below, area_offset, area_cipher, size_t(area_key_size), kdf, size_t(key_size), uint32_t(stripes),
                    md, pass, length, key) ||
          !digest_matches(digest_kdf, key, digest_bytes))
        continue;
      // The IV counts 512-byte sectors whatever the encryption sector:
      // LUKS2 is set up without the kernel target's iv_large_sectors.
      auto channel = std::make_shared<CryptChannel>(below, seg.offset / kSectorSize, seg.sectors, seg.sector_size,
                                                    false, seg.iv_tweak);
      if (!channel->cipher().init(seg.cipher, key.data(), key.size())) {
        error = "the cipher cannot be set up";
        return LuksOpen::Failed;
      }
      out = channel;
      return LuksOpen::Opened;
    }
  } catch (const std::exception&) {
    // Reached when a library call throws, for instance at() on a header without "keyslots" or
    // "digests".
    error = "the JSON area is not as LUKS2 has it";
    return LuksOpen::Failed;
  }
  error = any ? "no key slot opens with this passphrase" : "no usable key slot";
  return any ? LuksOpen::WrongPassphrase : LuksOpen::Failed;
}

}  // namespace

// A quick test of the first sector; it reads neither version nor checksum, so true does not
// promise that open_luks succeeds.
bool has_luks_magic(Channel& channel) {
  uint8_t sector[kSectorSize];
  return channel.sector_count() > 0 && channel.read(0, 1, sector) && std::memcmp(sector, kMagic, 6) == 0;
}

// Works without a passphrase: it runs the header checks that opening runs and derives no key. The
// fields of info are valid only after true.
bool read_luks_info(Channel& channel, LuksInfo& info, std::string& error) {
  uint8_t sector[kSectorSize];
  if (!channel.read(0, 1, sector) || std::memcmp(sector, kMagic, 6) != 0) {
    error = "no LUKS header";
    return false;
  }
  info.version = load_be16(sector + 6);
  if (info.version == 1) {
    Luks1Header l;
    CipherSpec spec;
    if (!check_luks1(channel, l, spec, error)) return false;
    info.cipher = l.cipher;
    // The whole key is counted, so aes-xts with 64 bytes shows 512 bits although each half is an
    // AES-256 key.
    info.key_bits = l.key_bytes * 8;
    info.uuid = l.uuid;
    info.sector_size = 512;
    return true;
  }
  if (info.version != 2) {
    error = "LUKS version " + std::to_string(info.version);
    return false;
  }
  Luks2Header h;
  Luks2Segment seg;
  if (!read_luks2(channel, h, error) || !luks2_segment(h, channel.sector_count(), seg, error)) return false;
  info.cipher = seg.cipher.text;
  info.uuid = h.uuid;
  info.sector_size = seg.sector_size;
  // The segment does not state the key size, so it is taken from the first key slot with a
  // plausible one. It stays 0 if none has it, which is not an error.
  info.key_bits = 0;
  try {
    for (const Json& s : h.json.at("keyslots")) {
      uint64_t bytes = 0;
      if (s.is_object() && json_number(s, "key_size", bytes) && bytes <= kMaxKeyBytes) {
        info.key_bits = uint32_t(bytes * 8);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return true;
}

// Chooses by the version in the first sector, which therefore has to be readable with the primary
// magic. out is set only with Opened; with the other results error holds the reason. The opened
// channel shares ownership of the one below and keeps it alive.
LuksOpen open_luks(std::shared_ptr<Channel> below, const uint8_t* passphrase, size_t length,
                   std::shared_ptr<Channel>& out, std::string& error) {
  uint8_t sector[kSectorSize];
  if (!below->read(0, 1, sector) || std::memcmp(sector, kMagic, 6) != 0) {
    error = "no LUKS header";
    return LuksOpen::Failed;
  }
  uint16_t version = load_be16(sector + 6);
  if (version == 1) return open_luks1(std::move(below), passphrase, length, out, error);
  if (version == 2) return open_luks2(std::move(below), passphrase, length, out, error);
  error = "LUKS version " + std::to_string(version);
  return LuksOpen::Failed;
}

}  // namespace volume
