The flash example on the simulated gateway: what it prints, and the library's
failure lines on standard error (without their source lines).

  $ flash_example 2>err
  == Information fields (first use: defaults, bootloader environment, board table)
    serial_number     SN-EX-0001
    mac_base          02:00:00:3c:4d:50, 8 addresses
    model_name        EX-1
    hardware_version  HW-EX-1.0
    write serial_number "SN-EX-0002": -2 (read-only field)
    patch serial_number "SN-EX-0002": 0; bootloader gw_serial_number=SN-EX-0002
    write use_date "2026-03-01": 0; read back "2026-03-01"
  
  == Firmware upgrade (the bank that is not running)
    image of 524288 bytes fits the update bank: yes
    write_image: 0; image type 1 (running) fw-1.0.0, image type 2 (update bank) fw-2.0.0
    the same image with one bit flipped: 0x10000 (refused before anything is erased)
    update bank still holds fw-2.0.0
  
  == Boot bank
    requested bank 1 (gw_requested_boot), mode 1
    setmode(2): 0; mode on flash now 2: the update bank starts next
  
  == Splash screen
    write_splash(0) of 9216 bytes: 0; /dev/mtd_splash1 holds logo-2
    setsplash(1): 0; splash 1 in use
    write_splash(0) again: 0x10003 (the splash in use is not rewritten)
  
  == Power cut while writing use_date "2026-04-01" over "2026-03-01"
    power gone after 0 flash operations: the call gave -4, after restart "2026-03-01"
    power gone after 1 flash operations: the call gave -4, after restart "2026-03-01"
    power gone after 2 flash operations: the call gave 0, after restart "2026-04-01"
    power gone after 3 flash operations: the call gave 0, after restart "2026-04-01"
    no cut (4 flash operations): the call gave 0, after restart "2026-04-01"
  
  == Power cut while patching serial_number "SN-EX-0003", after the record
    patch: -1; bootloader gw_serial_number=SN-EX-0002, gw_rip_env_pending=1
    after restart: serial_number SN-EX-0003, bootloader gw_serial_number=SN-EX-0003, gw_rip_env_pending=
  $ grep -c "Checksum invalid" err
  8
  $ grep -v 'Checksum invalid' err | sed 's/^ERROR : \([a-z_]*\),[0-9]*, /\1: /'
  gw_mw_api_rip_write: Field serial_number (id 0) is Read Only.
  gw_check_ram_image_signature: Signature and image checksum do not match.
  gw_mw_api_upgrade_write_image: Image signature is invalid.
  gw_mw_api_upgrade_write_splash: Splash screen partition type 0 is in use and can not be written.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 1 of /dev/mtd_rip_rw.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 0 of /dev/mtd_rip_rw.
  gw_mw_api_rip_write: Could not write partition data to /dev/mtd_rip_rw.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 1 of /dev/mtd_rip_rw.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 0 of /dev/mtd_rip_rw.
  gw_mw_api_rip_write: Could not write partition data to /dev/mtd_rip_rw.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 0 of /dev/mtd_rip_rw.
  gw_write_struct_partition: Could not write data (1024 bytes) to block 0 of /dev/mtd_rip_rw.
  gw_mw_api_rip_patch: Update of NVRAM from patched RIP content failed.
