#pragma once
// Tests that compile kernels make the user's sealing key on first use. This
// environment points the cache directory at a fresh temporary directory for
// the whole test process, so that no test writes into the home of whoever
// runs it. Included by every test file that compiles; registered once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace vek::testing_support {

class PrivateCacheHome : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/vek-test-cache-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path_ = dir;
        setenv("XDG_CACHE_HOME", dir, 1);
    }
    void TearDown() override { std::filesystem::remove_all(path_); }

private:
    std::filesystem::path path_;
};

inline ::testing::Environment* const private_cache_home =
    ::testing::AddGlobalTestEnvironment(new PrivateCacheHome);

}  // namespace vek::testing_support
