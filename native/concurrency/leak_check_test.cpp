// Every toolkit test ends with the threads and descriptors it started with.
#include <gtest/gtest.h>

#include <dirent.h>

#include "base/test_threads.hpp"

namespace {

// Zero when the directory cannot be opened. Reading /proc/self/fd also counts the descriptor that
// opendir itself holds, so three open descriptors give 4; both readings include it and the
// comparison still holds.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Baselines are retaken at each test's start, so a leak fails the test that made it and not the
// ones after it.
class NoLeaks : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        threads_ = tarnwick::testing_threads::process_threads();
        fds_ = count_entries("/proc/self/fd");
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        EXPECT_EQ(tarnwick::testing_threads::process_threads_back_to(threads_), threads_) << "threads leaked";
        EXPECT_EQ(count_entries("/proc/self/fd"), fds_) << "descriptors leaked";
    }
    std::size_t threads_ = 0, fds_ = 0;
};

// Initialised before main, so the listener is in place before tests run; gtest's listener list
// owns and deletes it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new NoLeaks);
    return true;
}();

}  // namespace
