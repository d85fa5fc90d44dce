# Finds every libFuzzer program of the tree (an executable linked with
# -fsanitize=fuzzer) by walking the directories, so that a new target needs
# no list of its own, and writes a manifest for scripts/fuzz_smoke.sh:
# one line per target, "name<TAB>binary<TAB>seed corpus<TAB>options".
#
# The seed corpus is the first of corpus/<target>, fuzz/corpus/<target>,
# corpus and fuzz/corpus under the directory that defines the target.
# Options a target must run with go into its GW_FUZZ_OPTIONS property
# (for example -max_len=4096).

function(_gw_fuzz_collect dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(link_options ${target} LINK_OPTIONS)
    if(link_options MATCHES "-fsanitize=([a-z,]*,)?fuzzer(,|;|$)")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _gw_fuzz_collect(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(gw_write_fuzz_manifest)
  _gw_fuzz_collect(${PROJECT_SOURCE_DIR} targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(corpus "")
    foreach(candidate corpus/${target} fuzz/corpus/${target} corpus fuzz/corpus)
      if(IS_DIRECTORY ${source_dir}/${candidate})
        set(corpus ${source_dir}/${candidate})
        break()
      endif()
    endforeach()
    get_target_property(options ${target} GW_FUZZ_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    string(REPLACE ";" " " options "${options}")
    string(APPEND lines "${target}\t$<TARGET_FILE:${target}>\t${corpus}\t${options}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
  # Builds the fuzz targets and only what they link.
  add_custom_target(fuzz_targets)
  if(targets)
    add_dependencies(fuzz_targets ${targets})
  endif()
endfunction()
