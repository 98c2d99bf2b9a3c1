/* Every export of this library is a forwarder (NoPipelineLibPq.def); a DLL needs one source. */
int db_no_pipeline_libpq_marker;
