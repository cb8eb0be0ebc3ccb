// A temporary store folder that is the working directory while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/store.h"
#include "support/tempdir.h"

namespace markettest {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { cd_.emplace(tmp.path()); }
    void TearDown() override { cd_.reset(); }

    void write(const testsupport::Store& store) { testsupport::write_store(tmp.path(), store); }
    // Writes one file of the store below the temporary folder (path relative to it).
    void write_raw(const std::string& name, const std::string& bytes) { tmp.write_bytes(name, bytes); }

    testsupport::TempDir tmp;

private:
    std::optional<testsupport::ScopedChdir> cd_;
};

}  // namespace markettest
