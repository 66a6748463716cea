import _vek; print(_vek.__version__)
