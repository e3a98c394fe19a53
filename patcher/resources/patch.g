webview
    name http://127.0.0.1:8080/launcher/index.html
webLauncher
    url0 http://127.0.0.1:8080/launcher/channel.html
installer_page http://127.0.0.1:8080/launcher/installer.html
preference
    bandwidth
        share_ratio     2.0
        max_upload_rate 0
        alt_upload_rate 0
        max_down_rate   0
        include_l4      false
        max_conn        20
        max_upload      50
        max_ppt         0
        spt             0
        expand_slots    false
        allow_multiple_connections_per_ip true
    transfer_cap
        enable      true
        cap         200.3
        duration    1000
    queueing
        max_active_torrents     0
        max_active_downloads    0
        ratio                   200
        time                    1000
        enable_limit            false
        limitRate               =200
    disk_cache
        manual_cache            0;
        reduce_mem_usage        true
        writeout_after_2min     true
        writeout_immediately    true
        off_read_caching        true
        remove_old_blocks       true
        auto_increase           true
        disable_write_cache     true
        disable_read_cache      true
dht_routers
    127.0.0.1 6881
    127.0.0.2 6881
    127.0.0.3 6881
#    127.0.0.4 6881
#    127.0.0.5 6881
#    127.0.0.6 6881
dht_port 6991
use_dht true
use_lsd true
auth_svc 0
# -1: disable 0: raster 1: tessel 2: random
download_method -1
working_folder "c:\download"
test_mode 0
use_64binaries true
nft true
