#include "agent/checks/decoders.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace ambervane::checks {
namespace {

// Each block starts with its size, at an offset that keeps the caller's part aligned.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

constexpr std::array<unsigned char, 2> kGzipMagic = {0x1f, 0x8b};
constexpr std::array<unsigned char, 4> kZstdMagic = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::array<unsigned char, 6> kXzMagic = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<unsigned char, 3> kBzip2Magic = {'B', 'Z', 'h'};

bool StartsWith(std::span<const unsigned char> seen, std::span<const unsigned char> magic) {
  return seen.size() >= magic.size() && std::equal(magic.begin(), magic.end(), seen.begin());
}

// A zstd skippable frame (0x184D2A50 to 0x184D2A5F, little-endian) may come first, as in
// seekable archives; the decoder passes over it.
bool IsZstdSkippable(std::span<const unsigned char> seen) {
  return seen.size() >= 4 && (seen[0] & 0xf0) == 0x50 && seen[1] == 0x2a && seen[2] == 0x4d &&
         seen[3] == 0x18;
}

// "BZh" and a block size digit.
bool IsBzip2(std::span<const unsigned char> seen) {
  return seen.size() >= 4 && StartsWith(seen, kBzip2Magic) && seen[3] >= '1' && seen[3] <= '9';
}

class PlainDecoder : public Decoder {
 public:
  explicit PlainDecoder(Stream& raw) : raw_(raw) {}
  common::Result<size_t> Read(std::span<char> out) override { return raw_.ReadSome(out); }
  std::string_view name() const override { return {}; }

 private:
  Stream& raw_;
};

}  // namespace

void* MemoryBudget::Allocate(size_t n) {
  if (n > limit_ - live_) return nullptr;
  void* block = std::malloc(n + kBlockHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  live_ += n;
  peak_ = std::max(peak_, live_);
  return static_cast<char*>(block) + kBlockHeader;
}

void MemoryBudget::Release(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kBlockHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  live_ -= n;
  std::free(block);
}

common::Result<size_t> CodecDecoder::Read(std::span<char> out) {
  while (!err_) {
    if (InputLeft() == 0 && starved_ && !input_ended_) {
      std::span<const char> piece = src_.Next();
      if (src_.failed()) {
        err_ = src_.error();
        break;
      }
      if (piece.empty()) {
        input_ended_ = true;
      } else {
        SetInput(piece);
      }
    }
    if (input_ended_ && starved_ && InputLeft() == 0 && AtBoundary()) return 0;
    const size_t left = InputLeft();
    Step step = Decode(out, input_ended_);
    if (step.error) err_ = common::Error(std::move(*step.error));
    starved_ = step.produced < out.size();
    if (step.produced > 0) {
      stalls_ = 0;
      return step.produced;
    }
    if (err_) break;
    if (input_ended_ && starved_) {
      if (AtBoundary()) return 0;
      err_ = common::Error(Fault("unexpected end of data"));
    } else if (InputLeft() != left || left == 0) {
      stalls_ = 0;
    } else if (++stalls_ > 2) {
      // A library that neither consumes nor produces would spin here for ever.
      err_ = common::Error(Fault("the decompressor makes no progress"));
    }
  }
  return common::Fail(*err_);
}

std::unique_ptr<Decoder> OpenDecoder(Stream& src, MemoryBudget& budget) {
  std::span<const char> head = src.Peek(kXzMagic.size());
  std::span<const unsigned char> seen(reinterpret_cast<const unsigned char*>(head.data()),
                                      head.size());
  if (StartsWith(seen, kGzipMagic)) return NewGzipDecoder(src, budget);
  if (StartsWith(seen, kZstdMagic) || IsZstdSkippable(seen)) return NewZstdDecoder(src, budget);
  if (StartsWith(seen, kXzMagic)) return NewXzDecoder(src, budget);
  if (IsBzip2(seen)) return NewBzip2Decoder(src, budget);
  return std::make_unique<PlainDecoder>(src);
}

}  // namespace ambervane::checks
