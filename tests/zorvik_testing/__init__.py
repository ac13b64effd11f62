"""The project's shared test tools: found through PYTHONPATH=<repository>/tests, which CTest sets."""
