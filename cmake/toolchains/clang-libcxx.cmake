# clang-19 with LLVM's libc++ and libc++abi in place of libstdc++.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
# Debian's shared libc++abi unwinds with LLVM's libunwind, while glibc ends a thread (pthread_exit,
# cancellation) with libgcc_s's unwinder: both in one process, the first such end crashes. Linked
# in statically, libc++ and libc++abi use the program's unwinder, libgcc_s, as glibc does.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++ -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT -stdlib=libc++)
