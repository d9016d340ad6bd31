import sys


def pytest_report_header(config):
    import quarlin
    from quarlin import _library
    return [f"quarlin {quarlin.__version__} from {quarlin.__file__}",
            f"library {_library.LIBRARY_PATH}", f"interpreter {sys.executable}"]
