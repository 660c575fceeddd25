"""The xarray engine "quelbrandt": xr.open_dataset("fort.92", engine="quelbrandt") gives
quelbrandt.open_dataset's Dataset. xarray finds it by the package's entry point
(xarray.backends) and imports this module only then."""

from xarray.backends import BackendEntrypoint

from . import _dataset


class QuelbrandtBackend(BackendEntrypoint):
    description = "The record files of quelbrandt: its output (fort.92) and its input (vurtopo.dat)"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale", "index")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, mask_and_scale=True, index=0):
        """Record `index` (from 0) as quelbrandt.open_dataset gives it; mask_and_scale=False
        (or decode_cf=False) gives the raw values, as raw=True does."""
        return _dataset.open_for_xarray(filename_or_obj, drop_variables, mask_and_scale, index)

    def guess_can_open(self, filename_or_obj):
        return _dataset.can_open(filename_or_obj)
