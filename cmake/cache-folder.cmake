# The folders outside the clone that keep a build's work from one run to the
# next (compiled objects, the Windows dependency prefix).
include_guard(GLOBAL)

# Sets OUT to the folder the environment variable ENV_VAR names, else to
# NAME under ${XDG_CACHE_HOME:-$HOME/.cache}/devlink.
function(devlink_cache_folder env_var name out)
  if(NOT "$ENV{${env_var}}" STREQUAL "")
    set(folder "$ENV{${env_var}}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(folder "$ENV{XDG_CACHE_HOME}/devlink/${name}")
  else()
    set(folder "$ENV{HOME}/.cache/devlink/${name}")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()
