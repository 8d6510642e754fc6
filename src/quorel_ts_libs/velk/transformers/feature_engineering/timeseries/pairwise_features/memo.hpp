// The module's memo: the last few harmonic decompositions and periodogram peaks,
// keyed by the bytes of their inputs: a fast hash picks the candidate, a full
// comparison decides, so a changed array never hits.  Thread-safe; no Python
// types here.
#pragma once
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace features {

// Everything of one decomposition: amplitudes, phases and relative phases, by pass
// and harmonic.
struct Decomposition {
    double a1[3][4], ph[3][4], scaled[3][4];
};
// What the features take from one periodogram: the frequency of its highest peak
// and that peak's false-alarm probability.
struct Peak {
    double freq, prob;
};

// The key: what describes the inputs (kind, dtypes, shapes, settings) and their bytes.
struct MemoKey {
    std::string head, bytes;
    std::uint64_t hash = 0;
    MemoKey(std::string h, std::string b) : head(std::move(h)), bytes(std::move(b)), hash(hash_of(head, bytes)) {}
    bool operator==(const MemoKey &o) const { return hash == o.hash && head == o.head && bytes == o.bytes; }

private:
    // 64-bit multiply-mix over 8-byte words (the tail zero-padded).
    static std::uint64_t hash_of(const std::string &head, const std::string &bytes) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (bytes.size() * 0xFF51AFD7ED558CCDull);
        auto mix = [&h](std::uint64_t w) {
            h ^= w * 0xC2B2AE3D27D4EB4Full;
            h = (h << 31 | h >> 33) * 0x9E3779B97F4A7C15ull;
        };
        for (const std::string *s : {&head, &bytes}) {
            std::size_t i = 0;
            for (; i + 8 <= s->size(); i += 8) {
                std::uint64_t w;
                std::memcpy(&w, s->data() + i, 8);
                mix(w);
            }
            std::uint64_t w = 0;
            std::memcpy(&w, s->data() + i, s->size() - i);
            mix(w);
        }
        return h ^ (h >> 29);
    }
};

// The last `capacity` values, most recently used first.
template <class V> class ContentMemo {
public:
    explicit ContentMemo(std::size_t capacity) : capacity_(capacity) {}

    std::optional<V> find(const MemoKey &key) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        return std::nullopt;
    }
    void put(MemoKey key, const V &v) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) {
                entries_.erase(it);
                break;
            }
        entries_.emplace_front(std::move(key), v);
        if (entries_.size() > capacity_) entries_.pop_back();
    }

private:
    std::mutex mu_;
    std::size_t capacity_;
    std::list<std::pair<MemoKey, V>> entries_;
};

// Eight of each: one series per thread of a few threads.
struct FeatureMemo {
    ContentMemo<Decomposition> decompositions{8};
    ContentMemo<Peak> peaks{8};
};

}  // namespace features
