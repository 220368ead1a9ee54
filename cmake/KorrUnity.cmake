# Unity builds of the large libraries: their sources are compiled in batches
# of KORR_UNITY_BATCH files, each batch one translation unit, so the common
# headers are parsed once per batch instead of once per file (most of a
# small source's compile time). Every file is still compiled and any error
# in it still fails the build.
#
# Names at file scope (anonymous namespaces and static functions included)
# must be distinct across the files of one batch. A name defined twice with
# the same kind fails the build, but a function of one file could silently
# overload another file's function of the same name, so a file that shares
# such a name with another file of its library is compiled alone: the lists
# below, found with nm over the objects of a build without unity batches, and
# by compiling each library's other files all together as one unit (so that
# no order or batch size of the files can bring two clashing files together).
# A new file that clashes with one of these libraries' files goes on the
# list, or its names are made distinct. A file of a static library that
# defines a function another library defines as well stays alone too: the
# linker takes an archive's objects as needed, and a batch would bring that
# definition along with its neighbours' (platform/korr_platform/share_clone.cpp;
# libs/glusterfs-kxm/glusterfs.cpp, which is also a shared library of its own).

# korr_unity_library(TARGET [SKIP file...]) with paths relative to the
# project's source folder.
function(korr_unity_library target)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  if(NOT KORR_UNITY_BATCH GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE
                                             ${KORR_UNITY_BATCH})
  list(TRANSFORM ARG_SKIP PREPEND ${PROJECT_SOURCE_DIR}/)
  if(ARG_SKIP)
    set_source_files_properties(${ARG_SKIP} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

function(korr_unity_libraries)
  korr_unity_library(korrsdk SKIP
    libs/glusterfs-kxm/glusterfs.cpp
    sdk/accounts/ea_dir.cpp sdk/accounts/file_index.cpp sdk/accounts/share_db.cpp
    sdk/accounts/share_path.cpp sdk/accounts/share_record.cpp sdk/accounts/share_update.cpp
    sdk/accounts/smb_advanced.cpp sdk/accounts/smb_conf.cpp sdk/accounts/user_db.cpp
    sdk/core/config_file.cpp sdk/core/string_hash.cpp sdk/scheduler/backends/general.cpp
    sdk/scheduler/backends/power.cpp sdk/scheduler/crontab_schedule.cpp
    sdk/scheduler/param_table.cpp sdk/scheduler/task_record.cpp sdk/services/ddns.cpp
    sdk/services/firewall_rule.cpp sdk/services/firewall_service.cpp
    sdk/services/home_service.cpp sdk/services/init_job.cpp sdk/services/net_config.cpp
    sdk/services/port_conflict.cpp sdk/services/port_file.cpp sdk/services/port_writer.cpp
    sdk/services/service_config.cpp sdk/services/vhost.cpp sdk/storage/disk.cpp
    sdk/storage/iscsi_conf.cpp sdk/storage/volume_table.cpp)
  korr_unity_library(korr_platform SKIP
    platform/disk/disk_device.cpp platform/domain/domain.cpp platform/korr_platform/share_clone.cpp
    platform/korr_platform/share_snapshot.cpp platform/korrstat/korrstat.cpp)
  korr_unity_library(updater_core SKIP
    updater/config_update/routines/update_account.cpp
    updater/config_update/routines/update_cron_jobs.cpp
    updater/config_update/routines/update_info.cpp
    updater/config_update/routines/update_network.cpp
    updater/config_update/routines/update_notify_creds.cpp
    updater/config_update/routines/update_services.cpp
    updater/config_update/routines/update_session.cpp
    updater/config_update/routines/update_share_smb.cpp
    updater/config_update/routines/update_time_log.cpp
    updater/config_update/routines/update_web.cpp updater/upgrade/boot_image.cpp
    updater/upgrade/checksum.cpp updater/upgrade/precheck.cpp updater/upgrade/reboot.cpp
    updater/upgrade/upgrade.cpp)
  korr_unity_library(korrbkptask SKIP
    platform/bkptask/targets.cpp)
  korr_unity_library(korrusbmodem SKIP
    libs/usbmodem/wireless_ap.cpp libs/usbmodem/wireless_ap_enable.cpp
    libs/usbmodem/wireless_auto.cpp libs/usbmodem/wireless_client.cpp
    libs/usbmodem/wireless_conf.cpp libs/usbmodem/wireless_connect.cpp
    libs/usbmodem/wireless_tables.cpp)
endfunction()
