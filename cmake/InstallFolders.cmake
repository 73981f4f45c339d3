# Install-time helper of vnt_install_folders (VntTargets.cmake): makes the
# missing folders of an install destination with mode 0755, whatever the
# installer's umask, under DESTDIR when one is set.

# vnt_make_install_folders(<dir>): <dir> is absolute. Each missing component
# is made by itself and then given its mode, so no parent is ever made
# through the umask; a component that exists, or is a link, is not touched.
function(vnt_make_install_folders dir)
  set(path "$ENV{DESTDIR}")
  string(REPLACE "/" ";" parts "${dir}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    string(APPEND path "/${part}")
    if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      file(MAKE_DIRECTORY "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()
