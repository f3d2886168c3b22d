# Run by `cmake --install` for each file installed outside the usual prefix folders, or that names
# the install prefix: fills in the template with this install's prefix (when zelkor_configure)
# and installs it, DESTDIR honoured by file(INSTALL).
#
# zelkor_destination is relative to the prefix, absolute (/etc/...: the system reads it there
# whatever the prefix), or SYSTEMD_UNITDIR: /lib/systemd/system for the /usr prefix (the
# distribution's units), /etc/systemd/system for any other (the administrator's), both folders
# systemd reads. With zelkor_keep an existing file is left as it is: it is the administrator's.
set(ZELKOR_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(ZELKOR_FULL_BINDIR "${ZELKOR_PREFIX}/${ZELKOR_BINDIR}")
set(ZELKOR_FULL_DOCDIR "${ZELKOR_PREFIX}/${ZELKOR_DOCDIR}")
if(zelkor_destination STREQUAL "SYSTEMD_UNITDIR")
  if(ZELKOR_PREFIX STREQUAL "/usr")
    set(zelkor_destination "/lib/systemd/system")
  else()
    set(zelkor_destination "/etc/systemd/system")
  endif()
elseif(NOT IS_ABSOLUTE "${zelkor_destination}")
  set(zelkor_destination "${ZELKOR_PREFIX}/${zelkor_destination}")
endif()
set(zelkor_target "$ENV{DESTDIR}${zelkor_destination}/${zelkor_name}")

# Without DESTDIR and without the right to write a system folder (a user's install into a prefix
# of their own), the file goes under the prefix instead, and the install says what to do with it.
set(zelkor_moved "")
if("$ENV{DESTDIR}" STREQUAL "" AND NOT zelkor_destination MATCHES "^${ZELKOR_PREFIX}/")
  set(zelkor_probe "${zelkor_destination}")
  while(NOT EXISTS "${zelkor_probe}")
    get_filename_component(zelkor_probe "${zelkor_probe}" DIRECTORY)
  endwhile()
  execute_process(COMMAND test -w "${zelkor_probe}" RESULT_VARIABLE zelkor_unwritable)
  if(zelkor_unwritable)
    set(zelkor_moved "${zelkor_destination}")
    set(zelkor_destination "${ZELKOR_PREFIX}${zelkor_destination}")
    set(zelkor_target "${zelkor_destination}/${zelkor_name}")
  endif()
endif()

if(zelkor_keep AND (EXISTS "${zelkor_target}" OR IS_SYMLINK "${zelkor_target}"))
  message(STATUS "Kept: ${zelkor_target} (already there: the administrator's)")
  return()
endif()

if(zelkor_configure)
  # A folder of this install's own: two installs at once (a test's and another) never share a file.
  string(RANDOM LENGTH 12 zelkor_tag)
  set(zelkor_dir "${zelkor_work}/configured-${zelkor_tag}")
  configure_file("${zelkor_template}" "${zelkor_dir}/${zelkor_name}" @ONLY)
  file(INSTALL DESTINATION "${zelkor_destination}" TYPE FILE FILES "${zelkor_dir}/${zelkor_name}")
  file(REMOVE_RECURSE "${zelkor_dir}")
else()
  file(INSTALL DESTINATION "${zelkor_destination}" TYPE FILE RENAME "${zelkor_name}"
       FILES "${zelkor_template}")
endif()

if(zelkor_moved)
  message(STATUS "${zelkor_moved} is not writable here: ${zelkor_name} went to ${zelkor_destination}; copy it to ${zelkor_moved} as root")
elseif(zelkor_name STREQUAL "ospd.service" AND NOT zelkor_destination STREQUAL "/lib/systemd/system")
  message(STATUS "ospd.service is in ${zelkor_destination}: run `systemctl daemon-reload`, put a route table at /etc/ospd/routes.xml, then `systemctl enable --now ospd`")
endif()
