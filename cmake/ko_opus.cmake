# The engine's Opus: Debian's opus 1.3.1 source with patches/opus applied,
# unpacked by scripts/setup.sh into the cache and built here as a static
# library per build folder, so it gets that folder's compiler and sanitizer
# flags. A float build as Debian's (custom modes on); on x86-64 SSE and SSE2
# are the baseline and SSE4.1 is picked at run time. The engine and its tests
# link only this library: a second Opus in one program would clash.

set(KO_OPUS_DIR "${KO_CACHE_DIR}/opus")
if(NOT EXISTS "${KO_OPUS_DIR}/.complete")
  message(FATAL_ERROR "Opus source missing in ${KO_OPUS_DIR}: run scripts/setup.sh")
endif()

# The tree's mark holds the tarball's and the patches' hashes (as setup.sh
# writes it); a patch changed since then means the tree is stale.
file(GLOB ko_opus_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/patches/opus/*.patch")
list(SORT ko_opus_patches)
set(ko_opus_patch_text "")
foreach(p IN LISTS ko_opus_patches)
  file(READ "${p}" text)
  string(APPEND ko_opus_patch_text "${text}")
endforeach()
string(SHA256 ko_opus_patch_sha "${ko_opus_patch_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ko_opus_patches} "${KO_OPUS_DIR}/.complete")
file(STRINGS "${KO_OPUS_DIR}/.complete" ko_opus_mark LIMIT_COUNT 1)
if(NOT ko_opus_mark MATCHES " ${ko_opus_patch_sha}$")
  message(WARNING "${KO_OPUS_DIR} was patched from other patch files than "
                  "patches/opus/: run scripts/setup.sh")
endif()

set(KO_OPUS_CELT_FILES
  bands celt celt_encoder celt_decoder cwrs entcode entdec entenc kiss_fft laplace
  mathops mdct modes pitch celt_lpc quant_bands rate vq)
set(KO_OPUS_SILK_FILES
  CNG code_signs init_decoder decode_core decode_frame decode_parameters decode_indices
  decode_pulses decoder_set_fs dec_API enc_API encode_indices encode_pulses gain_quant
  interpolate LP_variable_cutoff NLSF_decode NSQ NSQ_del_dec PLC shell_coder tables_gain
  tables_LTP tables_NLSF_CB_NB_MB tables_NLSF_CB_WB tables_other tables_pitch_lag
  tables_pulses_per_block VAD control_audio_bandwidth quant_LTP_gains VQ_WMat_EC
  HP_variable_cutoff NLSF_encode NLSF_VQ NLSF_unpack NLSF_del_dec_quant process_NLSFs
  stereo_LR_to_MS stereo_MS_to_LR check_control_input control_SNR init_encoder
  control_codec A2NLSF ana_filt_bank_1 biquad_alt bwexpander_32 bwexpander debug
  decode_pitch inner_prod_aligned lin2log log2lin LPC_analysis_filter LPC_inv_pred_gain
  table_LSF_cos NLSF2A NLSF_stabilize NLSF_VQ_weights_laroia pitch_est_tables resampler
  resampler_down2_3 resampler_down2 resampler_private_AR2 resampler_private_down_FIR
  resampler_private_IIR_FIR resampler_private_up2_HQ resampler_rom sigm_Q15 sort
  sum_sqr_shift stereo_decode_pred stereo_encode_pred stereo_find_predictor
  stereo_quant_pred LPC_fit)
set(KO_OPUS_SILK_FLOAT_FILES
  apply_sine_window_FLP corrMatrix_FLP encode_frame_FLP find_LPC_FLP find_LTP_FLP
  find_pitch_lags_FLP find_pred_coefs_FLP LPC_analysis_filter_FLP LTP_analysis_filter_FLP
  LTP_scale_ctrl_FLP noise_shape_analysis_FLP process_gains_FLP
  regularize_correlations_FLP residual_energy_FLP warped_autocorrelation_FLP wrappers_FLP
  autocorrelation_FLP burg_modified_FLP bwexpander_FLP energy_FLP inner_product_FLP
  k2a_FLP LPC_inv_pred_gain_FLP pitch_analysis_core_FLP scale_copy_vector_FLP
  scale_vector_FLP schur_FLP sort_FLP)
set(KO_OPUS_SRC_FILES
  opus opus_decoder opus_encoder opus_multistream opus_multistream_encoder
  opus_multistream_decoder repacketizer opus_projection_encoder opus_projection_decoder
  mapping_matrix analysis mlp mlp_data)

set(ko_opus_sources)
foreach(f IN LISTS KO_OPUS_CELT_FILES)
  list(APPEND ko_opus_sources "${KO_OPUS_DIR}/celt/${f}.c")
endforeach()
foreach(f IN LISTS KO_OPUS_SILK_FILES)
  list(APPEND ko_opus_sources "${KO_OPUS_DIR}/silk/${f}.c")
endforeach()
foreach(f IN LISTS KO_OPUS_SILK_FLOAT_FILES)
  list(APPEND ko_opus_sources "${KO_OPUS_DIR}/silk/float/${f}.c")
endforeach()
foreach(f IN LISTS KO_OPUS_SRC_FILES)
  list(APPEND ko_opus_sources "${KO_OPUS_DIR}/src/${f}.c")
endforeach()

set(ko_opus_defs OPUS_BUILD VAR_ARRAYS HAVE_LRINT HAVE_LRINTF CUSTOM_MODES)
set(ko_opus_x86 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ko_opus_x86 ON)
endif()
if(ko_opus_x86)
  set(sse4_sources
    "${KO_OPUS_DIR}/celt/x86/celt_lpc_sse4_1.c" "${KO_OPUS_DIR}/celt/x86/pitch_sse4_1.c"
    "${KO_OPUS_DIR}/silk/x86/NSQ_sse4_1.c" "${KO_OPUS_DIR}/silk/x86/NSQ_del_dec_sse4_1.c"
    "${KO_OPUS_DIR}/silk/x86/VAD_sse4_1.c" "${KO_OPUS_DIR}/silk/x86/VQ_WMat_EC_sse4_1.c")
  # Only the kernels are built for SSE4.1; the dispatch tables and the CPU
  # probe run on any x86-64.
  list(APPEND ko_opus_sources ${sse4_sources}
    "${KO_OPUS_DIR}/celt/x86/x86cpu.c" "${KO_OPUS_DIR}/celt/x86/x86_celt_map.c"
    "${KO_OPUS_DIR}/celt/x86/pitch_sse.c" "${KO_OPUS_DIR}/celt/x86/pitch_sse2.c"
    "${KO_OPUS_DIR}/celt/x86/vq_sse2.c" "${KO_OPUS_DIR}/silk/x86/x86_silk_map.c")
  set_source_files_properties(${sse4_sources} PROPERTIES COMPILE_OPTIONS "-msse4.1")
  list(APPEND ko_opus_defs OPUS_HAVE_RTCD CPU_INFO_BY_C
    OPUS_X86_MAY_HAVE_SSE OPUS_X86_PRESUME_SSE OPUS_X86_MAY_HAVE_SSE2 OPUS_X86_PRESUME_SSE2
    OPUS_X86_MAY_HAVE_SSE4_1)
endif()

add_library(ko_opus_lib STATIC ${ko_opus_sources})
target_include_directories(ko_opus_lib PUBLIC "${KO_OPUS_DIR}/include")
target_include_directories(ko_opus_lib PRIVATE
  "${KO_OPUS_DIR}" "${KO_OPUS_DIR}/celt" "${KO_OPUS_DIR}/silk"
  "${KO_OPUS_DIR}/silk/float" "${KO_OPUS_DIR}/src")
target_compile_definitions(ko_opus_lib PRIVATE ${ko_opus_defs})
# Third-party code: built as it is, without its warnings.
target_compile_options(ko_opus_lib PRIVATE -w)
target_link_libraries(ko_opus_lib PUBLIC m)
