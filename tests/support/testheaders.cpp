// The tests' precompiled header is made with this empty file.
