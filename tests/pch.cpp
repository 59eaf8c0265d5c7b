// The host of the test programs' shared precompiled header (see tests/CMakeLists.txt).
