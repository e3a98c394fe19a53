#!/usr/bin/env python3
"""Loads one of the shipped libraries into Python with ctypes and calls one of its functions.

Usage: load_with_ctypes.py <library path>. Prints "loaded" and exits 0 when the library loaded and
answered; a library that cannot be loaded raises OSError with the loader's message.
"""
import ctypes
import os
import sys


def call_common(lib):
    lib.CryMalloc.restype = ctypes.c_void_p
    lib.CryMalloc.argtypes = [ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    lib.CryFree.restype = ctypes.c_size_t
    lib.CryFree.argtypes = [ctypes.c_void_p]
    allocated = ctypes.c_size_t(0)
    block = lib.CryMalloc(100, ctypes.byref(allocated))
    assert block and allocated.value >= 100, allocated.value
    assert lib.CryFree(block) == allocated.value
    random = getattr(lib, "_Z9CryRandomv")
    random.restype = ctypes.c_uint
    seed = getattr(lib, "_Z13CryRandomSeedj")
    seed.argtypes = [ctypes.c_uint]
    seed(5489)
    assert random() == 3499211612


def call_diag(lib):
    lib.cv_new.restype = ctypes.c_void_p
    lib.cv_new.argtypes = [ctypes.c_uint, ctypes.c_void_p]
    lib.cv_delete.restype = ctypes.c_uint
    lib.cv_delete.argtypes = [ctypes.c_void_p]
    block = lib.cv_new(40, None)
    assert block
    assert lib.cv_delete(block) == 40


def call_tessel(lib):
    lib.CreateTesselDownloader.restype = ctypes.c_void_p
    lib.DestroyTesselDownloader.argtypes = [ctypes.c_void_p]
    downloader = lib.CreateTesselDownloader()
    assert downloader
    lib.DestroyTesselDownloader(downloader)


def call_browser(lib):
    lib.CvBrowserLayerGet.restype = ctypes.c_void_p
    lib.CvBrowserLayerGet.argtypes = [ctypes.c_int]
    assert lib.CvBrowserLayerGet(1)


def call_webcore(lib):
    running = getattr(lib, "_Z18CvWebCoreIsRunningv")
    running.restype = ctypes.c_bool
    assert not running()


CALLS = {
    "libcvcommon.so": call_common,
    "libcvdiag.so": call_diag,
    "libtessel.so": call_tessel,
    "libcvbrowser.so": call_browser,
    "libcvwebcore.so": call_webcore,
}


def main():
    path = sys.argv[1]
    lib = ctypes.CDLL(path)
    CALLS[os.path.basename(path)](lib)
    print("loaded")


if __name__ == "__main__":
    main()
