# tarnfit-cli's install rules and its Debian package (scripts/release runs
# `cpack -G DEB` in a build of the top folder).  The CLI is the component
# "cli", packaged as tarnfit-cli; a further component (a library and its
# headers, say) can become a package of its own beside it.
include(GNUInstallDirs)

# The manual page, with the project's version, and its gzip form for the
# install (-n: no name or time stamp, so that the same page gives the same
# bytes).
configure_file(${PROJECT_SOURCE_DIR}/cli/tarnfit-cli.1.in ${CMAKE_BINARY_DIR}/tarnfit-cli.1 @ONLY)
find_program(TARNFIT_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tarnfit-cli.1.gz
  COMMAND ${TARNFIT_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/tarnfit-cli.1 > ${CMAKE_BINARY_DIR}/tarnfit-cli.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/tarnfit-cli.1
  COMMENT "Compressing the manual page tarnfit-cli.1")
add_custom_target(tarnfit_cli_man ALL DEPENDS ${CMAKE_BINARY_DIR}/tarnfit-cli.1.gz)

# The Debian copyright file, machine-readable, with the licence of LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
set(licence_text "")
set(in_terms OFF)
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Permission is hereby granted")
    set(in_terms ON)
  endif()
  if(in_terms)
    if(line STREQUAL "")
      string(APPEND licence_text " .\n")
    else()
      string(APPEND licence_text " ${line}\n")
    endif()
  endif()
endforeach()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) " "" copyright_holders "${copyright_line}")
file(WRITE ${CMAKE_BINARY_DIR}/debian-copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnfit
Upstream-Contact: tarnfit developers <tarnfit@example.invalid>

Files: *
Copyright: ${copyright_holders}
License: MIT

License: MIT
${licence_text}")

# Its Debian changelog (the package is native: its version is the project's),
# dated by SOURCE_DATE_EPOCH where that is set, as scripts/release sets it.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/debian-changelog
"tarnfit-cli (${PROJECT_VERSION}) unstable; urgency=medium

  * tarnfit ${PROJECT_VERSION}; its changes are in the project's CHANGES.md.

 -- tarnfit developers <tarnfit@example.invalid>  ${changelog_date}
")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${TARNFIT_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/debian-changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian-changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(tarnfit_cli_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)

set(cli_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnfit-cli)
install(TARGETS tarnfit-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${CMAKE_BINARY_DIR}/tarnfit-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES ${CMAKE_BINARY_DIR}/debian-copyright
        DESTINATION ${cli_docdir} RENAME copyright COMPONENT cli)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${cli_docdir} COMPONENT cli)

set(CPACK_PACKAGE_NAME tarnfit)
set(CPACK_PACKAGE_VENDOR "tarnfit developers")
set(CPACK_PACKAGE_CONTACT "tarnfit developers <tarnfit@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sparse logistic regression whose L1 level sets itself")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links (the C and C++ runtimes, zlib) as dpkg-shlibdeps
# finds them: the Depends of the machine that builds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME tarnfit-cli)
# The extended description; CPack puts the summary line above it.
set(CPACK_DEBIAN_CLI_DESCRIPTION
"tarnfit-cli fits a linear model of 0/1 targets by the summed logistic loss
plus an L1 penalty on every weight but the bias, and re-estimates the
penalty's level lambda from the weights as N / E_w, the number of non-zero
weights over their summed magnitude: there is no lambda to choose and no
cross-validation to run, and most weights come out exactly zero.

It reads CSV or svmlight files, plain or gzip-compressed, dense or sparse,
prints each fit as JSON, and applies a fitted model to new data
(tarnfit-cli predict).  The fit gives the same weights, bit for bit, as
tarnfit's Octave module and its Python and R packages.")
include(CPack)
