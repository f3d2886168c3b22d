# Run by `cmake --install` (and CPack) for each file that names the install prefix: fills in the
# template with the prefix of this install and installs it (DESTDIR honoured by file(INSTALL)).
# zelkor_destination is relative to the prefix, or starts with SYSCONFDIR: /etc for the /usr
# prefix, PREFIX/etc for any other (as GNUInstallDirs has it).
set(ZELKOR_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(ZELKOR_PREFIX STREQUAL "/usr")
  set(zelkor_sysconfdir "/etc")
else()
  set(zelkor_sysconfdir "${ZELKOR_PREFIX}/etc")
endif()
if(zelkor_destination MATCHES "^SYSCONFDIR(.*)$")
  set(zelkor_destination "${zelkor_sysconfdir}${CMAKE_MATCH_1}")
else()
  set(zelkor_destination "${ZELKOR_PREFIX}/${zelkor_destination}")
endif()
set(ZELKOR_FULL_BINDIR "${ZELKOR_PREFIX}/${ZELKOR_BINDIR}")
set(ZELKOR_FULL_DOCDIR "${ZELKOR_PREFIX}/${ZELKOR_DOCDIR}")

# A folder of this install's own: two installs at once (a test's and CPack's) never share a file.
string(RANDOM LENGTH 12 zelkor_tag)
set(zelkor_dir "${zelkor_work}/configured-${zelkor_tag}")
configure_file("${zelkor_template}" "${zelkor_dir}/${zelkor_name}" @ONLY)
file(INSTALL DESTINATION "${zelkor_destination}" TYPE FILE FILES "${zelkor_dir}/${zelkor_name}")
file(REMOVE_RECURSE "${zelkor_dir}")
