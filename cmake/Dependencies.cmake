# Every outside library the programs link, found once here so that the
# library folders only name the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# The programs carry their own copy of the C++ runtime (see vnt_program); a
# shared Boost library would bring the system's copy beside it, and
# exceptions thrown in one and caught in the other would go astray.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost REQUIRED COMPONENTS program_options)
pkg_check_modules(IDN REQUIRED IMPORTED_TARGET libidn)
# Case folding of addresses beyond ASCII, as Postfix folds them (its
# headers; the library is loaded at run time).
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(MILTER REQUIRED IMPORTED_TARGET milter)
if(VNT_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VNT_BENCH)
  find_package(benchmark REQUIRED)
endif()
