// The translation unit that the test programs' shared precompiled header is built from (see the
// top-level CMakeLists.txt); it has no code of its own.
