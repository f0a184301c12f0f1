// Shared by the erasure-coded append tests: a code double that fails on
// demand.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/erasure_code/erasure_code.h"

namespace moruk::tevo::store::cc::cctest {

// A code that forwards to a real one and fails the encode call numbered
// fail_at (1-based), or never with 0.
class FailingCode : public common::ErasureCode {
public:
    FailingCode(std::shared_ptr<common::ErasureCode> real, int fail_at) : real_(std::move(real)), fail_at_(fail_at) {}
    int init() override { return 0; }
    unsigned get_chunk_count() const override { return real_->get_chunk_count(); }
    unsigned get_data_chunk_count() const override { return real_->get_data_chunk_count(); }
    unsigned get_chunk_size(unsigned size) const override { return real_->get_chunk_size(size); }
    int encode_chunks(const std::set<int>& want, std::map<int, butil::IOBuf>* encoded) override {
        return real_->encode_chunks(want, encoded);
    }
    int encode_chunks(std::vector<void*>* chunks, unsigned size) override {
        if (++calls_ == fail_at_) return -22;
        return real_->encode_chunks(chunks, size);
    }
    int decode_chunks(const std::set<int>& want, const std::map<int, butil::IOBuf>& chunks,
                      std::map<int, butil::IOBuf>* decoded) override {
        return real_->decode_chunks(want, chunks, decoded);
    }
    int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded, unsigned size) override {
        if (fail_decode || ++decode_calls_ == fail_decode_at) return -5;
        return real_->decode_chunks(chunks, decoded, size);
    }
    // Fails encode call n from now on (0: none).
    void FailAt(int n) {
        fail_at_ = n;
        calls_ = 0;
    }
    bool fail_decode = false;
    // The rebuilding decode call numbered so (1-based) fails; 0: none.
    int fail_decode_at = 0;

private:
    std::shared_ptr<common::ErasureCode> real_;
    int fail_at_;
    int calls_ = 0;
    int decode_calls_ = 0;
};

}  // namespace moruk::tevo::store::cc::cctest
