# The flags of a Debug build, for the workspace and for the host built alone
# (as the check builds it): no optimisation, lean debug info. Included before
# project() so that it seeds the cache; flags given on the command line or by
# a preset (the sanitizer build's) are kept.
include_guard(GLOBAL)

set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1" CACHE STRING "Flags of the Debug build")
