# ko_glob_flat(<out> <dir> <pattern>): the files matching <pattern> directly
# in <dir>. A matching file in a subfolder would silently stay out of the
# build, so configure refuses it.
function(ko_glob_flat out dir pattern)
  file(GLOB flat CONFIGURE_DEPENDS "${dir}/${pattern}")
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/${pattern}")
  set(nested ${all})
  if(flat)
    list(REMOVE_ITEM nested ${flat})
  endif()
  if(nested)
    string(REPLACE ";" "\n  " nested "${nested}")
    message(FATAL_ERROR "files in a subfolder of ${dir} that the build would not take:\n  ${nested}")
  endif()
  set(${out} ${flat} PARENT_SCOPE)
endfunction()
