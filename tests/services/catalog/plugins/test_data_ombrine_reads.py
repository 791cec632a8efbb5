"""The catalog plugin's searches, details, listings and flush, with the real DataHub client
against the loopback metadata server."""
import inspect
import logging

import pytest
from datahub.configuration.common import GraphError
from datahub.emitter.mce_builder import make_dataset_urn, make_user_urn
from datahub.emitter.mcp_builder import FolderKey, add_dataset_to_container, gen_containers
from datahub.metadata.schema_classes import DatasetPropertiesClass, OwnershipClass, StatusClass

DOTTED = "brindlex.services.catalog.plugins.data_ombrine"


def urn_of(name, platform="s3", env="PROD"):
    return make_dataset_urn(platform, name, env)


def scroll_variables(server):
    return [b["variables"] for b in server.graphql("scrollAcrossEntities")]


# ---- get_datasets -----------------------------------------------------------------------------


def test_search_is_lazy_and_sends_the_default_filters(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    plugin.create_dataset("sales", "s3")
    plugin.create_dataset("stock", "mysql", "DEV")
    server.requests.clear()
    caplog.clear()
    found = plugin.get_datasets("*")
    assert server.requests == [] and caplog.messages == []  # nothing before the first draw
    assert inspect.getgeneratorstate(found) == inspect.GEN_CREATED
    assert all(inspect.isgeneratorfunction(getattr(type(plugin), name))
               for name in ("get_datasets", "dataset_names", "add_path_to_dataset"))
    assert list(found) == [urn_of("sales")]
    (variables,) = scroll_variables(server)
    assert variables["types"] == ["DATASET"] and variables["query"] == "*"
    rules = variables["orFilters"][0]["and"]
    assert {"field": "removed", "values": ["true"], "condition": "EQUAL", "negated": True} in rules
    assert {"field": "origin", "values": ["PROD"], "condition": "EQUAL"} in rules
    assert caplog.messages == [
        "query: *, platform: None, environment: PROD, owners: None, container: None, extraFilters: {}, kwargs: {}"]


def test_search_filters_reach_the_server(plugin, server):
    plugin.create_dataset("a", "s3", owners=["ann"])
    plugin.create_dataset("b", "s3", owners=["bob"])
    plugin.create_dataset("c", "mysql", owners=["ann"])
    plugin.create_dataset("d", "s3", "DEV", owners=["ann"])
    assert list(plugin.get_datasets("", platform="s3", owners=["ann", "cy"])) == [urn_of("a")]
    rules = scroll_variables(server)[-1]["orFilters"][0]["and"]
    assert {"field": "owners", "condition": "EQUAL", "values": [make_user_urn("ann"), make_user_urn("cy")]} in rules
    assert {"field": "platform.keyword", "condition": "EQUAL", "values": ["urn:li:dataPlatform:s3"]} in rules
    assert list(plugin.get_datasets("", environment=None, owners=["ann"])) == [
        urn_of("a"), urn_of("c", "mysql"), urn_of("d", env="DEV")]
    assert list(plugin.get_datasets("", owners=[])) == [urn_of("a"), urn_of("b"), urn_of("c", "mysql")]
    assert list(plugin.get_datasets("b")) == [urn_of("b")]


def test_search_location_and_extra_keywords(plugin, server, caplog):
    plugin.create_dataset("a", "s3")
    caplog.clear()
    found = plugin.get_datasets("*", location="us-west-2", batch_size=1)
    assert caplog.records == []
    assert list(found) == [urn_of("a")]
    assert [r.getMessage() for r in caplog.records] == [
        DOTTED + " location: (us-west-2) passed to data_ombrine get_dataset but location Not Yet Implemented -- ignoring"]
    assert scroll_variables(server)[-1]["batchSize"] == 1
    caplog.clear()
    assert list(plugin.get_datasets("*", location="")) == [urn_of("a")]
    assert caplog.records == []


def test_search_argument_errors(plugin, server):
    with pytest.raises(TypeError, match="Argument 'query' has incorrect type"):
        plugin.get_datasets(None)
    with pytest.raises(TypeError, match="takes from 2 to 6 positional arguments"):
        plugin.get_datasets("*", None, None, None, None, None)
    twice = plugin.get_datasets("*", env="DEV")  # accepted at the call, refused at the draw
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'env'"):
        next(twice)
    assert list(twice) == []
    server.fail("scrollAcrossEntities", 200, {"errors": [{"message": "search broke"}], "data": None})
    with pytest.raises(GraphError, match="search broke"):
        list(plugin.get_datasets("*"))
    assert server.requests and all(r["path"] == "/api/graphql" for r in server.requests)


def test_search_pages_through_scroll_ids(plugin, server):
    for n in "abc":
        plugin.create_dataset(n, "s3")
    server.page_size = 2
    assert list(plugin.get_datasets("*")) == [urn_of(n) for n in "abc"]
    assert [v["scrollId"] for v in scroll_variables(server)] == [None, "2"]


# ---- URN parsing --------------------------------------------------------------------------------


def raw_urn(name, platform="s3", env="PROD"):
    return f"urn:li:dataset:(urn:li:dataPlatform:{platform},{name},{env})"


def test_platform_from_urn(plugin):
    assert plugin.platform_from_urn(urn_of("bucket")) == "s3"
    assert plugin.platform_from_urn("see " + raw_urn("a,b,c") + " here") == "s3"
    with pytest.raises(ValueError, match="^Invalid URN format: urn:li:container:x$"):
        plugin.platform_from_urn("urn:li:container:x")


def test_platform_from_urn_refuses_any_text_with_value_error(plugin):
    with pytest.raises(ValueError, match="^Invalid URN format: x"):
        plugin.platform_from_urn("x\ud800")


def test_dataset_names_stop_at_the_first_bad_urn(plugin):
    names = plugin.dataset_names(iter([raw_urn("a"), raw_urn("b,c"), raw_urn("x", env="DEV"), raw_urn("z")]))
    assert next(names) == "a" and next(names) == "b,c"
    with pytest.raises(ValueError, match="Invalid URN format: .*,x,DEV"):
        next(names)
    assert list(names) == []
    with pytest.raises(TypeError):
        list(plugin.dataset_names([5]))


# ---- details ------------------------------------------------------------------------------------


def test_details_are_aspect_objects(plugin, server):
    urn = plugin.create_dataset("sales", "s3", description="d", additional_properties={"row_count": 3})
    (one,) = plugin.get_dataset_details(urn)
    assert plugin.get_dataset_details([urn]) == [one]
    assert one["urn"] == urn
    assert isinstance(one["datasetProperties"], DatasetPropertiesClass)
    assert isinstance(one["ownership"], OwnershipClass) and isinstance(one["status"], StatusClass)
    assert one["datasetProperties"].customProperties == {"description": "d", "row_count": "3"}
    assert {"datasetKey", "browsePathsV2"} <= set(one)
    assert plugin.custom_properties(one) is one["datasetProperties"].customProperties


def test_details_skip_unreadable_and_foreign_urns(plugin, server, caplog):
    a, c = plugin.create_dataset("a", "s3"), plugin.create_dataset("c", "s3")
    got = plugin.get_dataset_details([a, "urn:li:dataset:broken", "urn:li:container:abc", c])
    assert [d["urn"] for d in got] == [a, c]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Could not retrieve dataset details for urn:li:dataset:broken: ")
    reads = [r["path"] for r in server.requests if r["path"].startswith("/entitiesV2/")]
    assert len(reads) == 4  # the container's entity is read, then dropped
    assert plugin.get_dataset_details([]) == []
    with pytest.raises(TypeError):
        plugin.get_dataset_details(None)


def test_details_are_a_copy_of_the_client_answer(plugin):
    answer = {"datasetKey": "k", "urn": "stale"}
    plugin.client.get_entity_semityped = lambda urn: answer
    (one,) = plugin.get_dataset_details(raw_urn("a"))
    assert one == {"datasetKey": "k", "urn": raw_urn("a")} and type(one) is dict
    assert one is not answer and answer == {"datasetKey": "k", "urn": "stale"}


# ---- listings -----------------------------------------------------------------------------------


def test_list_datasets_round_trip(plugin, server, caplog):
    assert plugin.list_datasets() == []
    plugin.create_dataset("plain", "s3")
    plugin.create_dataset("counted", "s3", additional_properties={"row_count": 42, "brindlex_label": "gold"})
    plugin.create_dataset("blank", "s3", additional_properties={"row_count": " 7 "})
    plugin.create_dataset("odd", "s3", additional_properties={"row_count": "4.2"})
    plugin.create_dataset("elsewhere", "s3", "DEV", additional_properties={"row_count": 1})
    records = plugin.list_datasets("s3")
    assert records == [
        {"urn": urn_of("plain"), "id": "plain", "platform": "s3", "environment": "PROD"},
        {"urn": urn_of("counted"), "id": "counted", "platform": "s3", "environment": "PROD", "row_count": 42,
         "label": "gold"},
        {"urn": urn_of("blank"), "id": "blank", "platform": "s3", "environment": "PROD", "row_count": 7},
        {"urn": urn_of("odd"), "id": "odd", "platform": "s3", "environment": "PROD", "row_count": None},
    ]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Could not convert row_count to int for dataset " + urn_of("odd")]
    assert plugin.list_datasets(environment="DEV") == [
        {"urn": urn_of("elsewhere", env="DEV"), "id": "elsewhere", "platform": "s3", "environment": "DEV",
         "row_count": 1}]
    assert plugin.list_datasets(None, None, "dropped") == records
    with pytest.raises(TypeError, match="multiple values for keyword argument 'query'"):
        plugin.list_datasets(query="x")


def test_list_datasets_keeps_a_record_whose_details_fail(plugin, server, caplog):
    urn = plugin.create_dataset("a", "s3", additional_properties={"row_count": 1})
    server.fail("/entitiesV2/", 400, {"message": "unreadable", "status": 400})
    plugin.get_dataset_details = lambda u: (_ for _ in ()).throw(RuntimeError("details broke"))
    assert plugin.list_datasets() == [{"urn": urn, "id": "a", "platform": "s3", "environment": "PROD"}]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"Error retrieving details for dataset {urn}: details broke"]


def test_list_datasets_names_with_commas_and_foreign_urns(plugin, server):
    plugin.client.get_urns_by_filter = lambda **kw: iter([raw_urn("a,b"), "urn:li:container:x"])
    plugin.get_dataset_details = lambda urn: []
    with pytest.raises(ValueError, match="^Invalid URN format: urn:li:container:x$"):
        plugin.list_datasets()
    plugin.client.get_urns_by_filter = lambda **kw: iter([raw_urn("a,b")])
    assert plugin.list_datasets() == [{"urn": raw_urn("a,b"), "id": "a,b", "platform": "s3", "environment": "PROD"}]


# ---- containers ---------------------------------------------------------------------------------


def _folder(plugin, path, parent=None):
    key = FolderKey(platform="s3", env="PROD", folder_abs_path=path)
    for wu in gen_containers(key, path, sub_types=[], parent_container_key=parent):
        plugin.emitter.emit(wu.metadata)
    return key


def test_container_contents(plugin, server):
    top = _folder(plugin, "top")
    inner = _folder(plugin, "top/inner", parent=top)
    urn = plugin.create_dataset("a", "s3")
    for wu in add_dataset_to_container(inner, urn):
        plugin.emitter.emit(wu.metadata)
    assert list(plugin.get_containers("")) == [top.as_urn(), inner.as_urn()]
    assert list(plugin.get_containers("inner")) == [inner.as_urn()]
    assert list(plugin.get_container_contents(top.as_urn())) == [inner.as_urn(), urn]
    assert list(plugin.get_folder_contents(inner.as_urn())) == [urn]
    (details,) = plugin.get_dataset_details(urn)
    assert [p.id for p in details["browsePathsV2"].path] == [top.as_urn(), inner.as_urn()]


@pytest.mark.parametrize(
    "method, message",
    [("get_container_contents", "Invalid container URN. It should start with 'urn:li:container:'"),
     ("get_folder_contents", "Invalid folder URN. It should start with 'urn:li:container:'")])
def test_container_contents_errors(plugin, server, method, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        getattr(plugin, method)(urn_of("a"))
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(plugin, method)(None)
    assert server.requests == []


def test_get_containers_arguments(plugin, server):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'entity_types'"):
        plugin.get_containers("", entity_types=["Dataset"])
    list(plugin.get_containers("x", "s3", "DEV"))
    rules = scroll_variables(server)[-1]["orFilters"]
    assert scroll_variables(server)[-1]["types"] == ["CONTAINER"]
    assert any({"field": "env", "values": ["DEV"]} in g["and"] for g in rules)


def test_flush_catalog(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    top = _folder(plugin, "top")
    a, b = plugin.create_dataset("a", "s3"), plugin.create_dataset("b", "s3")
    server.fail(" ", 0, None, times=0)  # no-op: keeps the failure list shape
    original = plugin.delete_dataset

    def refuse_a(urn, hard=False):
        if urn == a:
            raise RuntimeError("locked")
        return original(urn, hard=hard)

    plugin.delete_dataset = refuse_a
    caplog.clear()
    assert plugin.flush_catalog() is None
    assert set(server.entities) == {a}
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DOTTED]
    assert messages[0] == ("WARNING", "Flushing entire catalog - this will delete all datasets and containers")
    assert ("ERROR", f"Failed to delete dataset {a}: locked") in messages
    assert ("DEBUG", f"Deleted dataset: {b}") in messages
    assert ("DEBUG", f"Deleted container: {top.as_urn()}") in messages
    deletes = [r["body"]["urn"] for r in server.requests if r["path"] == "/entities"]
    assert deletes == [b, top.as_urn()]  # hard deletes, datasets first


def test_flush_empty_catalog_logs_only_the_warning(plugin, server, caplog):
    caplog.set_level(logging.DEBUG, logger=DOTTED)
    plugin.flush_catalog()
    assert [r.getMessage() for r in caplog.records if r.name == DOTTED and "query" not in r.getMessage()
            and not r.getMessage().startswith(("datasets is", "Retrieved"))] == [
        "Flushing entire catalog - this will delete all datasets and containers"]
