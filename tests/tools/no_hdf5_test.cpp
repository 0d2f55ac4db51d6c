// Builds without HDF5 (the Windows ones) refuse an HDF5 capture as a usage error, before any
// module is touched, and say why.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace tool_test {
namespace {

TEST(NoHdf5, AnHdf5OutputIsRefusedClearly) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"acquire", "--samples", "10", "--output", "x.h5"},
          std::vector<std::string>{"acquire", "--samples", "10", "--output", "x.hdf5"},
          std::vector<std::string>{"acquire", "--samples", "10", "--format", "hdf5",
                                   "--output", "x.dat"}}) {
        const auto r = RunTool(args, "id=0");
        EXPECT_EQ(r.exitCode, 2) << args[4];
        EXPECT_NE(r.err.find("writes no HDF5"), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(args.back()));
    }
}

} // namespace
} // namespace tool_test
